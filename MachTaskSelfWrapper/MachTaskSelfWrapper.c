/*
 * Hands out the process id from getpid, cast, wherever a task handle is asked for.
 */
#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"

#include <unistd.h>

task_port_t get_current_task_port(void) { return (task_port_t)getpid(); }

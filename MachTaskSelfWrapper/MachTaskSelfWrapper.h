#ifndef MACH_TASK_SELF_WRAPPER_H
#define MACH_TASK_SELF_WRAPPER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The calling process's own task handle; on Linux the process id, whose /proc entry holds the
   memory figures. */
typedef int task_port_t;

task_port_t get_current_task_port(void);

#ifdef __cplusplus
}
#endif

#endif

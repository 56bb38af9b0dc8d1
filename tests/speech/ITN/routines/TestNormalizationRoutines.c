/* Normalization routines for tests: each normalizing routine wraps its input in a marker so a
   test sees which one ran and what reached it; the input "null" gives a null result. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char lastInput[1024];
static uint32_t rules;
static uint32_t lastMaxSpan;

static char* wrap(const char* marker, const char* text) {
    snprintf(lastInput, sizeof lastInput, "%s", text);
    if (strcmp(text, "null") == 0) return NULL;
    size_t size = strlen(marker) + strlen(text) + 3;
    char* out = malloc(size);
    snprintf(out, size, "%s(%s)", marker, text);
    return out;
}

char* nemo_normalize(const char* text) { return wrap("N", text); }
char* nemo_normalize_sentence(const char* text) { return wrap("S", text); }
char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t maxSpan) {
    lastMaxSpan = maxSpan;
    return wrap("M", text);
}
void nemo_free_string(char* text) { free(text); }
const char* nemo_version(void) { return "test-1.0"; }
void nemo_add_rule(const char* spoken, const char* written) {
    (void)spoken;
    (void)written;
    ++rules;
}
int32_t nemo_remove_rule(const char* spoken) {
    (void)spoken;
    if (rules == 0) return 0;
    --rules;
    return 1;
}
void nemo_clear_rules(void) { rules = 0; }
uint32_t nemo_rule_count(void) { return rules; }

const char* test_normalization_last_input(void) { return lastInput; }
uint32_t test_normalization_last_max_span(void) { return lastMaxSpan; }

/* A plain C99 host: compiles against the header and links the library. */
#include <stdio.h>
#include <string.h>

#include "tarnvale.h"

int main(void) {
  uint64_t h = tarnvale_engine_new();
  char* reply = tarnvale_control(h, "register_flow", "");
  int ok = reply != NULL && strstr(reply, "\"ok\":false") != NULL;
  tarnvale_free_string(reply);
  tarnvale_free_string(NULL);
  char* answer = tarnvale_query("/nonexistent/dir/x.db", "nope", "{}");
  ok = ok && answer != NULL;
  tarnvale_free_string(answer);
  tarnvale_engine_free(h);
  if (!ok) {
    fprintf(stderr, "unexpected reply\n");
    return 1;
  }
  return 0;
}

/* A C11 program that includes the public header and links the library. */
#include <stdio.h>
#include <string.h>

#include "ravlin.h"

int main(void) {
  if (ravlin_version() != RAVLIN_VERSION) {
    fprintf(stderr, "ravlin_version mismatch\n");
    return 1;
  }
  if (strcmp(ravlin_version_str(), "2.8.0") != 0) {
    fprintf(stderr, "ravlin_version_str: %s\n", ravlin_version_str());
    return 1;
  }
  printf("ravlin %s\n", ravlin_version_str());
  return 0;
}

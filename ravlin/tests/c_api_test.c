/* A C11 program that includes the public header and links the library. */
#include <stdio.h>
#include <string.h>

#include "ravlin.h"

/* Exercises the library through its C interface alone, one block per area: version, error texts,
   error objects, configuration, a producer handle, then topic ids and partition elements. Each
   check that fails prints which area broke to stderr and returns 1 at once, leaving cleanup to
   process exit, so later blocks run only when the earlier ones passed. The blocks share no
   objects; each creates its own and destroys them on the passing path. Reaching the end prints the
   version and returns 0. */
int main(void) {
  if (ravlin_version() != RAVLIN_VERSION) {
    fprintf(stderr, "ravlin_version mismatch\n");
    return 1;
  }
  if (strcmp(ravlin_version_str(), "2.8.0") != 0) {
    fprintf(stderr, "ravlin_version_str: %s\n", ravlin_version_str());
    return 1;
  }
  {
    const struct ravlin_err_desc *descs;
    size_t cnt;
    ravlin_get_err_descs(&descs, &cnt);
    /* The table is indexed by code plus 200, since local error codes are negative; the row count
       is checked first, so a table of another size is not indexed. */
    if (cnt != 319 || descs[RAVLIN_RESP_ERR__TIMED_OUT + 200].code != RAVLIN_RESP_ERR__TIMED_OUT) {
      fprintf(stderr, "ravlin_get_err_descs: %zu rows\n", cnt);
      return 1;
    }
  }
  /* The last case is a code without a table entry, whose text is built from its number: 98 gives
     "Err-98?". */
  if (strcmp(ravlin_err2str(RAVLIN_RESP_ERR__TIMED_OUT), "Local: Timed out") != 0 ||
      strcmp(ravlin_err2name(RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART), "UNKNOWN_TOPIC_OR_PART") != 0 ||
      strcmp(ravlin_err2str((ravlin_resp_err_t)98), "Err-98?") != 0) {
    fprintf(stderr, "error texts\n");
    return 1;
  }
  if (ravlin_errno2err(0) != RAVLIN_RESP_ERR__FAIL) {
    fprintf(stderr, "ravlin_errno2err\n");
    return 1;
  }
  if (strncmp(ravlin_get_debug_contexts(), "all,generic,", 12) != 0) {
    fprintf(stderr, "ravlin_get_debug_contexts\n");
    return 1;
  }
  {
    ravlin_error_t *error = ravlin_error_new(RAVLIN_RESP_ERR__STATE, "state %d", 3);
    if (ravlin_error_code(error) != RAVLIN_RESP_ERR__STATE ||
        strcmp(ravlin_error_name(error), "_STATE") != 0 ||
        strcmp(ravlin_error_string(error), "state 3") != 0 || ravlin_error_is_fatal(error)) {
      fprintf(stderr, "error object\n");
      return 1;
    }
    ravlin_error_destroy(error);
    if (ravlin_error_code(NULL) != RAVLIN_RESP_ERR_NO_ERROR) {
      fprintf(stderr, "error object NULL\n");
      return 1;
    }
  }
  {
    char errstr[256], buf[64];
    /* Passed by pointer: it tells the getter the room in buf, and the call may change it, hence
       the reset before the next get. */
    size_t size = sizeof(buf);
    ravlin_conf_t *conf = ravlin_conf_new();
    /* Set under one property name and read back under another: both must reach the same value. */
    if (ravlin_conf_set(conf, "bootstrap.servers", "127.0.0.1:9092", errstr, sizeof(errstr)) !=
            RAVLIN_CONF_OK ||
        ravlin_conf_get(conf, "metadata.broker.list", buf, &size) != RAVLIN_CONF_OK ||
        strcmp(buf, "127.0.0.1:9092") != 0) {
      fprintf(stderr, "ravlin_conf_set/get\n");
      return 1;
    }
    if (ravlin_conf_set(conf, "message.max.bytes", "1", errstr, sizeof(errstr)) !=
            RAVLIN_CONF_INVALID ||
        strncmp(errstr, "Configuration property \"message.max.bytes\" value 1 is outside", 61) !=
            0) {
      fprintf(stderr, "ravlin_conf_set range: %s\n", errstr);
      return 1;
    }
    size = sizeof(buf);
    /* The value is stored in its numeric form, so "all" reads back as "-1". */
    if (ravlin_conf_set(conf, "acks", "all", errstr, sizeof(errstr)) != RAVLIN_CONF_OK ||
        ravlin_conf_get(conf, "acks", buf, &size) != RAVLIN_CONF_OK || strcmp(buf, "-1") != 0) {
      fprintf(stderr, "topic property through the global configuration\n");
      return 1;
    }
    ravlin_conf_destroy(conf);
  }
  {
    /* The handle's accessors, the memory calls and the dump. */
    char errstr[256];
    int token = 7;
    ravlin_conf_t *conf = ravlin_conf_new();
    ravlin_t *rk;
    FILE *fp;
    long size;
    int *mem;
    ravlin_conf_set_opaque(conf, &token);
    /* On success the handle takes over conf, so this block destroys only rk. */
    rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof(errstr));
    if (!rk || strncmp(ravlin_name(rk), "ravlin#producer-", 16) != 0 || ravlin_type(rk) != RAVLIN_PRODUCER ||
        ravlin_opaque(rk) != &token) {
      fprintf(stderr, "handle accessors: %s\n", rk ? ravlin_name(rk) : errstr);
      return 1;
    }
    /* Index 3 is the last of the four ints, so the check covers the far end of the zeroed block. */
    mem = (int *)ravlin_mem_calloc(rk, 4, sizeof(int));
    if (!mem || mem[3] != 0) {
      fprintf(stderr, "ravlin_mem_calloc\n");
      return 1;
    }
    ravlin_mem_free(rk, mem);
    ravlin_mem_free(NULL, ravlin_mem_malloc(NULL, 16));
    fp = tmpfile();
    ravlin_dump(fp, rk);
    /* The position after the dump equals the bytes written; it must be read before fclose. */
    size = ftell(fp);
    fclose(fp);
    if (size <= 0) {
      fprintf(stderr, "ravlin_dump wrote nothing\n");
      return 1;
    }
    {
      /* A message that carries an error is neither committed nor stored. */
      ravlin_message_t failed;
      ravlin_error_t *error;
      /* Zeroing leaves the error code set next as the only non-zero field. */
      memset(&failed, 0, sizeof(failed));
      failed.err = RAVLIN_RESP_ERR__STATE;
      error = ravlin_offset_store_message(&failed);
      if (ravlin_commit_message(rk, &failed, 0) != RAVLIN_RESP_ERR__INVALID_ARG ||
          ravlin_error_code(error) != RAVLIN_RESP_ERR__INVALID_ARG) {
        fprintf(stderr, "message calls with an error message\n");
        return 1;
      }
      ravlin_error_destroy(error);
    }
    ravlin_destroy(rk);
  }
  {
    /* Topic ids and single partition elements. */
    ravlin_Uuid_t *id = ravlin_Uuid_new(1, 2);
    ravlin_Uuid_t *copy = ravlin_Uuid_copy(id);
    ravlin_topic_partition_t *tp = ravlin_topic_partition_new("t", 3);
    const char *name = NULL;
    /* Starts at a value the element doesn't hold, so the check for 3 proves the getter wrote it. */
    int32_t partition = -1;
    ravlin_topic_partition_get(tp, &name, &partition);
    /* The two 64-bit halves are encoded big-endian as 16 bytes, giving 22 base64 characters
       without padding: the 1 shows up as the "E", the 2 as the final "g". */
    if (ravlin_Uuid_most_significant_bits(copy) != 1 || ravlin_Uuid_least_significant_bits(copy) != 2 ||
        strcmp(ravlin_Uuid_base64str(copy), "AAAAAAAAAAEAAAAAAAAAAg") != 0 ||
        strcmp(ravlin_topic_partition_topic(tp), "t") != 0 || ravlin_topic_partition_partition(tp) != 3 ||
        strcmp(name, "t") != 0 || partition != 3) {
      fprintf(stderr, "ids and partition elements\n");
      return 1;
    }
    ravlin_topic_partition_destroy(tp);
    ravlin_Uuid_destroy(copy);
    ravlin_Uuid_destroy(id);
  }
  ravlin_log_print(NULL, 6, "TEST", "from C");
  printf("ravlin %s\n", ravlin_version_str());
  return 0;
}

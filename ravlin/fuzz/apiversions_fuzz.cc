// Fuzzes the ApiVersions response parser. The first byte picks the request
// version (0 to 3; 3 is flexible); the rest is the response body.
#include <cstdlib>

#include "fuzz_support.h"
#include "proto/ravlin_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = data[0] % 4;
  ravlin_buf_t *request = ravlin_buf_new_request(env.rkb, RAVLINP_ApiVersion, 1, 0);
  request->reqhdr.ApiVersion = ver;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_ApiVersion, ver, ver >= 3);
  ravlin_ApiVersion_t *apis;
  size_t cnt;
  ravlin_resp_err_t err = ravlin_handle_ApiVersion(&env.rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, request, &apis, &cnt);
  if (apis) {
    // A returned array is sorted and as long as it says.
    for (size_t i = 1; i < cnt; i++)
      if (apis[i - 1].ApiKey > apis[i].ApiKey) std::abort();
    std::free(apis);
  } else if (cnt != 0) {
    std::abort();
  }
  (void)err;
  ravlin_buf_destroy(rkbuf);
  ravlin_buf_destroy(request);
  env.Reset();
  return 0;
}

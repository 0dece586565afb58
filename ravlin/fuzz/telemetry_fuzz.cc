// Fuzzes the client telemetry reply parsers and the state machine's answer to
// them. The first byte picks the reply (even: GetTelemetrySubscriptions, odd:
// PushTelemetry); the rest is the response body (version 0, flexible).
#include "fuzz_support.h"
#include "telemetry/ravlin_telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  if (!env.rk.telemetry) ravlin_telemetry_init(&env.rk);
  const bool push = data[0] & 1;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(
      data + 1, size - 1, push ? RAVLINP_PushTelemetry : RAVLINP_GetTelemetrySubscriptions, 0, true);
  if (push) {
    env.rk.telemetry->state = RAVLIN_TELEMETRY_PUSH_SENT;
    ravlin_handle_PushTelemetry(&env.rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, nullptr, nullptr);
  } else {
    env.rk.telemetry->state = RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT;
    ravlin_handle_GetTelemetrySubscriptions(&env.rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, nullptr, nullptr);
  }
  ravlin_buf_destroy(rkbuf);
  ravlin_telemetry_clear(&env.rk, false);
  env.Reset();
  return 0;
}

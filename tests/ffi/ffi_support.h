// Calls through the C exports, returning owned reply texts.
#ifndef TARNVALE_TESTS_FFI_FFI_SUPPORT_H_
#define TARNVALE_TESTS_FFI_FFI_SUPPORT_H_

#include <cstdint>
#include <string>

#include "tarnvale.h"

namespace tarnvale_test {

inline std::string take(char* reply) {
  std::string text = reply ? reply : "<null>";
  tarnvale_free_string(reply);
  return text;
}

inline std::string control(uint64_t h, const char* op, const char* payload) {
  return take(tarnvale_control(h, op, payload));
}

inline std::string control(uint64_t h, const std::string& op, const std::string& payload) {
  return take(tarnvale_control(h, op.c_str(), payload.c_str()));
}

inline std::string query(const std::string& path, const std::string& kind,
                         const std::string& params) {
  return take(tarnvale_query(path.c_str(), kind.c_str(), params.c_str()));
}

inline std::string ffi_error(const std::string& message) {
  return "{\"ok\":false,\"error\":{\"code\":\"ffi\",\"message\":\"" + message + "\"}}";
}

inline std::string dispatch_error(const std::string& message) {
  return "{\"error\":{\"code\":\"dispatch\",\"message\":\"" + message + "\"},\"ok\":false}";
}

inline const std::string OK = R"({"ok":true})";

// The string value of the first "key":"..." in a reply; "" when absent.
inline std::string field(const std::string& reply, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  size_t at = reply.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return reply.substr(at, reply.find('"', at) - at);
}

// The message of a deployment error reply as written in it; "" for any
// other reply.
inline std::string deployment_error(const std::string& reply) {
  const std::string head = R"({"error":{"code":"deployment","message":")";
  const std::string tail = R"("},"ok":false})";
  if (!reply.starts_with(head) || !reply.ends_with(tail)) return "";
  return reply.substr(head.size(), reply.size() - head.size() - tail.size());
}

// An engine freed at scope end.
struct Engine {
  uint64_t h = tarnvale_engine_new();
  ~Engine() { tarnvale_engine_free(h); }
  std::string operator()(const std::string& op, const std::string& payload) const {
    return control(h, op, payload);
  }
};

}  // namespace tarnvale_test

#endif  // TARNVALE_TESTS_FFI_FFI_SUPPORT_H_

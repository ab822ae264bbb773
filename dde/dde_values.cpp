// DDE item values: a DDE item's value is always a text, the one the server
// sent or the caller set. The typed getters and setters read and write that
// text; numbers go through the language library. A setter never sends
// anything: the next write pokes the text.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dde/dde_application.h"
#include "platform/langapi.h"
#include "platform/os.h"

namespace pvn {

namespace {

constexpr size_t kMaxBinary = 134;
constexpr uint16_t kDoubleSize = 16;
constexpr uint16_t kFloatSize = 10;
constexpr uint16_t kFloatWidth = 8;

// The text of a slot, or an empty text when it holds none.
const char *text_of(const DdeApplication *app, int i) {
  return app->values[i] != nullptr ? app->values[i] : "";
}

int64_t read_int64(const char *text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
         *text == '\v')
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

uint16_t format_number(DdeApplication *app, int i, double value, uint16_t max_size, bool is_float) {
  if (app->value_sizes[i] > max_size) app->value_sizes[i] = max_size;
  const uint16_t size = app->value_sizes[i];
  const bool negative = value < 0;
  uint16_t width = static_cast<uint16_t>(size - 1);
  if (is_float && !negative && width > kFloatWidth) width = kFloatWidth;
  const int decimals = negative ? width - 3 : width - 2;
  if (langapi_format_double(value, static_cast<uint8_t>(decimals), width, app->values[i]) != 0)
    return PVN_E_NOT_A_NUMBER;
  return 0;
}

uint16_t set_text(DdeApplication *app, int i, const char *text) {
  const size_t length = std::strlen(text);
  if (length + 1 > kMaxDdeText) return PVN_E_NO_MEMORY;
  const uint16_t n = static_cast<uint16_t>(length + 1);
  if (app->values[i] != nullptr && app->value_sizes[i] < n) {
    auto *bigger = static_cast<char *>(os_realloc(app->values[i], n + 1u));
    if (bigger == nullptr) return PVN_E_NO_MEMORY;
    bigger[n] = '\0';
    app->values[i] = bigger;
    app->value_sizes[i] = n;
  }
  if (app->value_sizes[i] == 0 || app->values[i] == nullptr) {
    os_free(app->values[i]);
    app->values[i] = nullptr;
    app->value_sizes[i] = 0;
    auto *fresh = static_cast<char *>(os_zalloc(n + 1u));
    if (fresh == nullptr) return PVN_E_NO_MEMORY;
    app->values[i] = fresh;
    app->value_sizes[i] = n;
  }
  const uint16_t size = app->value_sizes[i];
  size_t copy = length < static_cast<size_t>(size - 1) ? length : size - 1u;
  std::memcpy(app->values[i], text, copy);
  app->values[i][copy] = '\0';
  app->values[i][size - 1] = '\0';
  return 0;
}

}  // namespace

uint16_t dde_get_value(DdeApplication *app, int i, ValueKind kind, void *dest, int16_t length) {
  if (kind == ValueKind::kText && length > 0) static_cast<char *>(dest)[0] = '\0';
  if (uint16_t status = dde_get_error(app, i)) return status;
  if (app->data_valid == 0) return PVN_E_BAD_ARGUMENT;
  // An item whose error was cleared by hand before any text arrived holds
  // none: it reads as an empty text.
  const char *text = text_of(app, i);
  switch (kind) {
    case ValueKind::kText: {
      if (length <= 0) return 0;
      char *out = static_cast<char *>(dest);
      std::strncpy(out, text, static_cast<size_t>(length - 1));
      out[length - 1] = '\0';
      return 0;
    }
    case ValueKind::kBinary: {
      // An item without text has no bytes (its size is 0): nothing is written.
      if (app->values[i] == nullptr) return 0;
      if (app->number_text[i] == 1) {
        langapi_text_to_float(text, static_cast<float *>(dest));
        return 0;
      }
      size_t n = app->value_sizes[i] < kMaxBinary ? app->value_sizes[i] : kMaxBinary;
      std::memcpy(dest, app->values[i], n);
      return 0;
    }
    case ValueKind::kDouble:
      return langapi_text_to_double(text, static_cast<double *>(dest)) != 0 ? PVN_E_NOT_A_NUMBER : 0;
    case ValueKind::kFloat:
      return langapi_text_to_float(text, static_cast<float *>(dest)) != 0 ? PVN_E_NOT_A_NUMBER : 0;
    case ValueKind::kInt64: *static_cast<int64_t *>(dest) = read_int64(text); return 0;
  }
  return PVN_E_BAD_ARGUMENT;
}

uint16_t dde_set_value(DdeApplication *app, int i, ValueKind kind, const void *src) {
  if (app == nullptr || i < 0 || i >= app->in_use) return PVN_E_BAD_ARGUMENT;
  if (kind != ValueKind::kText && (app->value_sizes[i] == 0 || app->values[i] == nullptr))
    return PVN_E_BAD_ARGUMENT;
  if ((app->flags & kWriteProtect) != 0) return PVN_E_WRITE_PROTECTED;
  switch (kind) {
    case ValueKind::kText: return set_text(app, i, static_cast<const char *>(src));
    case ValueKind::kBinary: std::memcpy(app->values[i], src, app->value_sizes[i]); return 0;
    case ValueKind::kDouble:
      return format_number(app, i, *static_cast<const double *>(src), kDoubleSize, false);
    case ValueKind::kFloat:
      return format_number(app, i, *static_cast<const float *>(src), kFloatSize, true);
    case ValueKind::kInt64: {
      char text[65];
      std::snprintf(text, sizeof text, "%" PRId64, *static_cast<const int64_t *>(src));
      // A number whose text does not fit the buffer leaves it as it is.
      if (std::strlen(text) + 1 <= app->value_sizes[i]) std::memcpy(app->values[i], text, std::strlen(text) + 1);
      return 0;
    }
  }
  return PVN_E_BAD_ARGUMENT;
}

}  // namespace pvn

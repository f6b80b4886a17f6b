/*
 * Turns errno values into message texts, with pathError building on errnoText.
 */
#include "common/os_error.h"

#include <cerrno>
#include <cstring>

namespace rerev {

std::string errnoText(int err) {
  // glibc's texts with a lower-case first letter.
  const char* desc = strerrordesc_np(err);
  // The description is null for a number glibc does not know, so the number itself is shown.
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  // Callers can tell a missing path by its kind, without parsing the text.
  return Error(std::move(text), err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric);
}

}  // namespace rerev

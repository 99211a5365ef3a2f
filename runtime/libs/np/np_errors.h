// The NP, NpMatching2 and NetCtl result codes the online area answers.
#pragma once

#include "console_error.h"

namespace np_error {
inline constexpr console_code bad_argument = static_cast<console_code>(0x80550003);
inline constexpr console_code netctl_bad_argument = static_cast<console_code>(0x80412104);
inline constexpr console_code already_initialized = static_cast<console_code>(0x80550C02);
inline constexpr console_code not_initialized = static_cast<console_code>(0x80550C03);
inline constexpr console_code no_context = static_cast<console_code>(0x80550C04);
inline constexpr console_code unknown_context = static_cast<console_code>(0x80550C06);
inline constexpr console_code m2_bad_argument = static_cast<console_code>(0x80550C0A);
inline constexpr console_code server_refused = static_cast<console_code>(0x80550C0D);
inline constexpr console_code room_unavailable = static_cast<console_code>(0x80550C30);
inline constexpr console_code room_full = static_cast<console_code>(0x80550C31);
} // namespace np_error

// The web API's codes.
namespace webapi_error {
inline constexpr console_code bad_argument = static_cast<console_code>(0x80552902);
inline constexpr console_code unknown_request = static_cast<console_code>(0x80552908);
} // namespace webapi_error

// Passwords of URLs inside texts that go to the log.
//
// The log is served to every device of the local network ("/api/logs"), so
// a stream URL with credentials ("http://user:secret@host/live.m3u8") is
// logged with its password masked. The URL itself (what ffmpeg and the
// built-in reader are given, what the session record keeps) is never
// changed: only the text that is logged.
#pragma once

#include <string>
#include <string_view>

namespace lumra {

// The mask that stands for a password in a logged URL.
inline constexpr std::string_view kRedactedPassword = "***";

// RedactURLPasswords returns text with the password of every URL in it
// replaced by "***": in each "scheme://user:password@host..." the part
// between the first ':' of the user information and its '@' goes. The
// user information is the authority (what follows "://" up to the first
// '/', '?', '#', white space, quote or angle bracket) up to its last '@', so
// an '@' inside an unencoded password is masked too. URLs without a
// password ("http://user@host", "http://host/a:b@c") stay as they are.
std::string RedactURLPasswords(std::string_view text);

}  // namespace lumra

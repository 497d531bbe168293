// Parsing of one e-mail address in the Internet message format (RFC 5322):
// a mailbox is either a bare address ("local@domain") or a display name
// followed by a bare address in angle brackets, with comments and folding
// white space allowed around the parts. The local part is a dot-atom or a
// quoted string, the domain a dot-atom or a domain literal ("[192.0.2.1]").
// Only ASCII is accepted.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/result.h"

namespace velko::mail {

struct Address {
  std::string name;     // the display name, decoded; empty when none
  std::string address;  // local part (quotes removed) "@" domain
};

// Parses text holding exactly one mailbox and nothing else.
Result<Address> parseAddress(std::string_view text);

// Whether the text is one address and nothing more: it parses and its bare
// address equals the whole text, so display names, angle brackets, comments,
// blanks and quoted local parts are all refused.
bool isBareAddress(std::string_view text);

}  // namespace velko::mail

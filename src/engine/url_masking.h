// What a URL shows in log lines: the password of its user part and the
// values of its password= and client_secret= query fields masked. Shared by
// get_printable_url and the verbose-output masking.
//
// Each rule names the byte ranges of the original text it hides, and the
// union of them all is masked: one rule applied to another's output could
// have its key swallowed by the first mask and show the rest of the secret.
// Every search is bounded to the piece it belongs to, so a text of
// megabytes (libcurl takes URLs up to 8 MB) is masked in linear time.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/ascii_case.h"

namespace webclient {

// [from, to) of the original text, shown as "***".
using MaskedRanges = std::vector<std::pair<size_t, size_t>>;

// The first `c` in [from, to), or npos.
inline size_t findBetween(const std::string& text, char c, size_t from, size_t to) {
    const auto found = std::find(text.begin() + static_cast<long>(from), text.begin() + static_cast<long>(to), c);
    return found == text.begin() + static_cast<long>(to) ? std::string::npos : static_cast<size_t>(found - text.begin());
}

// The last '@' in [from, to), or npos.
inline size_t lastAtBetween(const std::string& text, size_t from, size_t to) {
    for (size_t i = to; i > from; --i) {
        if (text[i - 1] == '@') return i - 1;
    }
    return std::string::npos;
}

// The text's own "://": one that comes after a '/', '?' or '#' belongs to
// a URL in its path or query ("u:pw@h/cb?next=https://x/").
inline size_t schemeSeparator(const std::string& text) {
    const size_t separator = text.find("://");
    return separator != std::string::npos && separator <= text.find_first_of("/?#") ? separator : std::string::npos;
}

// Where the "user:password@host" part of a scheme-less URL would begin:
// the forms libcurl takes without "://", "user:pw@host/x" and
// "http:/user:pw@host" (any number of slashes after the colon), also with
// blanks in them (text that is no URL may then be masked too wide).
inline size_t schemelessAuthorityStart(const std::string& text) {
    const size_t colon = text.find(':');
    const bool slashAfterScheme = colon != std::string::npos && colon + 1 < text.size() && text[colon + 1] == '/';
    return text.find_first_not_of('/', slashAfterScheme ? colon + 1 : 0);
}

// The password of the authority that begins at `start`. A password holding
// an unencoded '/', '?' or '#' ("u:pa/ss@host", which libcurl refuses)
// ends the authority early, before its '@': when the text after the host's
// colon is then no port, the mask reaches to the text's last '@'
// (`lastAt`), so that it covers the password (and, in such a broken URL,
// whatever else lies before it: a mask too wide shows less, one too narrow
// a secret).
inline void addPasswordRange(const std::string& text, size_t start, size_t lastAt, MaskedRanges& ranges) {
    if (start == std::string::npos || lastAt == std::string::npos || lastAt < start) return;
    const size_t end = std::min(text.find_first_of("/?#", start), text.size());
    if (end == start) return;
    size_t at = lastAtBetween(text, start, end);
    const size_t host = at != std::string::npos ? at + 1 : start;
    const size_t hostColon = host < end && text[host] != '[' ? findBetween(text, ':', host, end) : std::string::npos;
    if (hostColon != std::string::npos) {
        const bool port = hostColon + 1 < end && std::all_of(text.begin() + static_cast<long>(hostColon) + 1,
                                                             text.begin() + static_cast<long>(end),
                                                             [](unsigned char c) { return std::isdigit(c) != 0; });
        if (!port) at = lastAt;
    }
    if (at == std::string::npos) return;
    const size_t colon = findBetween(text, ':', start, at);
    if (colon != std::string::npos) ranges.emplace_back(colon + 1, at);
}

// "scheme://user:secret@host/..." shows as "scheme://user:***@host/...", and
// so does every URL in the text: one may carry another in its query
// ("/redirect?to=https://user:secret@host/").
inline void addUserinfoPasswordRanges(const std::string& text, bool schemeless, MaskedRanges& ranges) {
    const size_t lastAt = text.rfind('@');
    if (lastAt == std::string::npos) return;
    const size_t own = schemeSeparator(text);
    if (own != std::string::npos) {
        addPasswordRange(text, text.find_first_not_of('/', own + 3), lastAt, ranges);
    } else if (schemeless) {
        addPasswordRange(text, schemelessAuthorityStart(text), lastAt, ranges);
    }
    for (size_t next = text.find("://", own == std::string::npos ? 0 : own + 3); next != std::string::npos;
         next = text.find("://", next + 3)) {
        addPasswordRange(text, text.find_first_not_of('/', next + 3), lastAt, ranges);
    }
}

// Where field `name` starts in [field, end): at the field's start when a
// '&' came before it, or after a '?' or ';' anywhere in it; npos if not.
inline size_t namedFieldStart(const std::string& lower, const char* name, size_t field, size_t end) {
    const auto last = lower.begin() + static_cast<long>(end);
    const size_t length = std::strlen(name);
    for (auto from = lower.begin() + static_cast<long>(field);; ++from) {
        from = std::search(from, last, name, name + length);
        if (from == last) return std::string::npos;
        const size_t at = static_cast<size_t>(from - lower.begin());
        if (at == field ? field > 0 : lower[at - 1] == '?' || lower[at - 1] == ';') return at;
    }
}

// The value of every password= and client_secret= field, up to the next
// '&': a field after '?', '&' or ';' anywhere (also in a path or fragment;
// one inside a user part masks wide, up to the field's end). Only '&' ends
// a value: a ';' inside one never shows the rest of it.
inline void addQueryRanges(const std::string& text, MaskedRanges& ranges) {
    if (text.find('=') == std::string::npos) return;
    // Field names match without regard to case: a server that reads
    // "?Password=" is given the same secret as one that reads "?password=".
    const std::string lower = asciiLowerCase(text);
    static const char* const kNames[] = {"password=", "client_secret="};
    if (std::none_of(std::begin(kNames), std::end(kNames),
                     [&](const char* name) { return lower.find(name) != std::string::npos; })) {
        return;
    }
    for (size_t field = 0; field < text.size();) {
        const size_t end = std::min(lower.find('&', field), lower.size());
        for (const char* name : kNames) {
            const size_t at = namedFieldStart(lower, name, field, end);
            if (at != std::string::npos) ranges.emplace_back(at + std::strlen(name), end);
        }
        field = end + 1;
    }
}

// `text` with every range shown as "***" (overlapping or touching ranges as
// one), cut at `shownLength`. An empty range at the end of an uncut text
// shows too: "password=" prints as "password=***".
inline std::string withRangesMasked(const std::string& text, MaskedRanges ranges,
                                    size_t shownLength = std::string::npos) {
    shownLength = std::min(shownLength, text.size());
    const auto cutOff = [&](const std::pair<size_t, size_t>& range) {
        return range.first > shownLength || (range.first == shownLength && shownLength < text.size());
    };
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), cutOff), ranges.end());
    std::sort(ranges.begin(), ranges.end());
    std::string shown;
    size_t copied = 0;
    for (size_t i = 0; i < ranges.size();) {
        const size_t from = ranges[i].first;
        size_t to = ranges[i].second;
        for (++i; i < ranges.size() && ranges[i].first <= to; ++i) to = std::max(to, ranges[i].second);
        shown.append(text, copied, from - copied);
        shown += "***";
        copied = std::min(to, shownLength);
    }
    shown.append(text, copied, shownLength - copied);
    return shown;
}

// The secrets of every URL in `text` (its user part's password, and its
// password= and client_secret= query values). With `schemeless`, the text
// is one URL, which libcurl also takes without "://".
inline MaskedRanges urlSecretRanges(const std::string& text, bool schemeless) {
    MaskedRanges ranges;
    addUserinfoPasswordRanges(text, schemeless, ranges);
    addQueryRanges(text, ranges);
    return ranges;
}

// Control bytes shown as \xNN: a line break inside a caller's URL would
// otherwise print as a log line of its own, one the URL's author wrote.
inline std::string escapeControlBytes(const std::string& text) {
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (std::none_of(text.begin(), text.end(), control)) return text;
    std::string shown;
    for (const unsigned char c : text) {
        if (!control(c)) {
            shown += static_cast<char>(c);
            continue;
        }
        static const char kHex[] = "0123456789abcdef";
        shown += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    }
    return shown;
}

}  // namespace webclient

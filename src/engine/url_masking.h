// What a URL shows in log lines: the password of its user part and the
// values of its password= and client_secret= query fields masked. Shared by
// get_printable_url and the verbose-output masking.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "webclient/host.h"

namespace webclient {

// Query field names are matched without regard to case: a server that
// reads "?Password=" is given the same secret as one that reads "?password=".
inline std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

inline std::string maskFirstPiece(const std::string& piece) {
    const std::string lower = lowerCase(piece);
    for (const char* key : {"?password=", "?client_secret="}) {
        const size_t at = lower.find(key);
        if (at != std::string::npos) return piece.substr(0, at + std::strlen(key)) + "***";
    }
    return piece;
}

// Where the "user:password@host" part of `text` would begin, or npos. With
// `schemeless`, also the forms libcurl takes without "://": "user:pw@host/x"
// and "http:/user:pw@host" (any number of slashes after the colon), also
// with blanks in them (text that is no URL may then be masked too wide).
inline size_t authorityStart(const std::string& text, bool schemeless) {
    const size_t separator = text.find("://");
    if (separator != std::string::npos) return text.find_first_not_of('/', separator + 3);
    if (!schemeless) return std::string::npos;
    const size_t colon = text.find(':');
    const bool slashAfterScheme = colon != std::string::npos && colon + 1 < text.size() && text[colon + 1] == '/';
    return text.find_first_not_of('/', slashAfterScheme ? colon + 1 : 0);
}

// Where the authority that begins at `start` ends. A password holding an
// unencoded '/', '?' or '#' ("u:pa/ss@host", which libcurl refuses) ends it
// early, before its '@': when the text after the host's colon is then no
// port, the authority reaches to the end, so that the mask covers the
// password (and, in such a broken URL, whatever else lies before the text's
// last '@': a mask too wide shows less, one too narrow a secret).
inline size_t authorityEnd(const std::string& text, size_t start) {
    const size_t end = std::min(text.find_first_of("/?#", start), text.size());
    if (end == start) return end;
    const size_t at = text.rfind('@', end - 1);
    const size_t host = at != std::string::npos && at >= start ? at + 1 : start;
    const size_t colon = text.find(':', host);
    if (host >= end || text[host] == '[' || colon >= end) return end;  // '[': an IPv6 literal's colons
    const bool port = std::all_of(text.begin() + static_cast<long>(colon) + 1, text.begin() + static_cast<long>(end),
                                  [](unsigned char c) { return std::isdigit(c) != 0; });
    return port ? end : text.size();
}

// "scheme://user:secret@host/..." shows as "scheme://user:***@host/...".
inline std::string maskFirstUserinfoPassword(const std::string& text, bool schemeless) {
    const size_t start = authorityStart(text, schemeless);
    if (start == std::string::npos) return text;
    const size_t end = authorityEnd(text, start);
    const size_t at = text.rfind('@', end - 1);
    if (at == std::string::npos || at < start || end == start) return text;
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) return text;
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

// Every URL in `text`: one may carry another in its query
// ("/redirect?to=https://user:secret@host/").
inline std::string maskUserinfoPassword(const std::string& text, bool schemeless) {
    std::string shown = maskFirstUserinfoPassword(text, schemeless);
    for (size_t next = shown.find("://"); next != std::string::npos;) {
        next = shown.find("://", next + 3);
        if (next != std::string::npos) shown = shown.substr(0, next) + maskFirstUserinfoPassword(shown.substr(next), false);
    }
    return shown;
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

inline std::string maskQuery(const std::string& url) {
    if (url.find('=') == std::string::npos) return url;
    const std::string lower = lowerCase(url);
    if (lower.find("password=") == std::string::npos && lower.find("client_secret=") == std::string::npos) {
        return url;
    }
    std::vector<std::string> pieces = split(url.c_str(), "&");
    std::string printable = maskFirstPiece(pieces.empty() ? url : pieces[0]);
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string name = lowerCase(pieces[i].substr(0, pieces[i].find('=') + 1));
        if (name == "password=" || name == "client_secret=") {
            printable += "&" + pieces[i].substr(0, name.size()) + "***";
        } else {
            // A path may hold '&' too: "/a&b?password=..." splits before the '?'.
            printable += "&" + maskFirstPiece(pieces[i]);
        }
    }
    return printable;
}

}  // namespace webclient

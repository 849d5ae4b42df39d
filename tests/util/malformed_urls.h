// Network URL texts with user information that a person may type wrong, shared by the tests of
// the masking itself, of loading a configuration file and of the C interface, so that each
// shape is followed through every place that shows a text that does not parse.
#pragma once

#include "util/toml_write.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

struct MalformedUrl {
    const char* what;
    std::string text;
    // The text as messages show it.
    std::string masked;
    // Why it does not parse; null for a text that parses, with a scheme that no network URL has
    // (the user name of a URL typed without its scheme reads as one).
    const char* error;
    // How the URL value of a text that parses shows, where its normalised text differs from the
    // typed one in what stays visible; empty where it shows as `masked`.
    std::string value_masked = {};
    friend std::ostream& operator<<(std::ostream& os, const MalformedUrl& c) {
        return os << c.what;
    }
};

// Every password below holds both of these; a password cut by a tab or a line break still
// shows one of them wherever a part of it shows.
inline const std::vector<std::string> kPasswordParts = {"s3cr", "3tPW"};

inline bool names_password(std::string_view text) {
    for (const auto& part : kPasswordParts) {
        if (text.find(part) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

inline const std::vector<MalformedUrl>& malformed_urls() {
    static const std::vector<MalformedUrl> cases = {
        {"colon missing", "https//user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"colon and a slash missing", "https/user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"a slash missing, bad port", "https:/user:s3cr3tPW@ctl.example:99999/net.toml",
         "https:/****:****@ctl.example:99999/net.toml", "invalid port number"},
        {"no scheme", "//user:s3cr3tPW@ctl.example/net.toml", "****:****@ctl.example/net.toml",
         "relative URL without a base"},
        {"no scheme, no slashes, no user name", ":s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"only a user name, colon missing", "https//s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"colon missing, upper case", "HTTPS//User:s3cr3tPW@Ctl.Example/net.toml",
         "****:****@Ctl.Example/net.toml", "relative URL without a base"},
        {"leading blanks", "  https//user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"leading tab, no scheme", "\t//user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"trailing line break", "https//user:s3cr3tPW@ctl.example/net.toml\n",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"space in the host", "https://user:s3cr3tPW@ctl example/net.toml",
         "https://****:****@ctl example/net.toml", "invalid domain character"},
        {"space in the host, colon missing", "https//user:s3cr3tPW@ctl example/net.toml",
         "****:****@ctl example/net.toml", "relative URL without a base"},
        {"bad port, colon missing", "https//user:s3cr3tPW@ctl.example:99999/net.toml",
         "****:****@ctl.example:99999/net.toml", "relative URL without a base"},
        {"bad port, no scheme", "//user:s3cr3tPW@ctl.example:port/net.toml",
         "****:****@ctl.example:port/net.toml", "relative URL without a base"},
        {"open IPv6 literal", "http://user:s3cr3tPW@[::1/net.toml",
         "http://****:****@[::1/net.toml", "invalid IPv6 address"},
        {"open IPv6 literal, colon missing", "https//user:s3cr3tPW@[::1/net.toml",
         "****:****@[::1/net.toml", "relative URL without a base"},
        {"backslashes, bad port", "https:\\\\user:s3cr3tPW@ctl.example:x/net.toml",
         "https:****:****@ctl.example:x/net.toml", "invalid port number"},
        {"backslashes, colon missing", "https\\\\user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"backslashes, no scheme", "\\\\user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"tab and line break inside", "https//us\ter:s3cr\n3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"tab inside the scheme", "ht\ttps//user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"space inside the scheme", "ht tps://user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"scheme starting with a digit", "1https://user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"colon doubled", "https:://user:s3cr3tPW@ctl.example/net.toml",
         "https:****:****@ctl.example/net.toml", "empty host"},
        {"scheme name missing", "://user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"password holding '/' and '@'", "https//user:s3cr3tPW/x@y@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"password holding '?' and '#'", "https//user:s3cr3tPW?#@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"another URL in the query", "https//user:s3cr3tPW@ctl.example/net.toml?next=https://o@x",
         "****:****@x", "relative URL without a base"},
        {"non-ASCII host, colon missing", "https//user:s3cr3tPW@ctl.ex\xc3\xa4mple/net.toml",
         "****:****@ctl.ex\xc3\xa4mple/net.toml", "relative URL without a base"},
        {"token holding '/', no scheme", "s3cr3tPW/xyz@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", "relative URL without a base"},
        {"tab inside the scheme, no slashes, bad port", "ht\ttp:alice:s3cr3tPW@ctl.example:x/n",
         "http:****:****@ctl.example:x/n", "invalid port number"},
        {"line feed before the colon, bad port", "http\n:/u:s3cr3tPW@ctl.example:99999/n",
         "http:/****:****@ctl.example:99999/n", "invalid port number"},
        {"scheme missing, the user name read as one", "alice:s3cr3tPW@ctl.example.com/net.toml",
         "****:****@ctl.example.com/net.toml", nullptr},
        {"scheme missing, address and port", "bob:s3cr3tPW@10.0.0.9:8443/n2.toml",
         "****:****@10.0.0.9:8443/n2.toml", nullptr},
        {"scheme missing, upper-case user name", "Carol:s3cr3tPW@Ctl.Example/net.toml",
         "****:****@Ctl.Example/net.toml", nullptr},
        {"scheme run into the user name", "httpsuser:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", nullptr},
        {"scheme missing, password holding '/' and '@'", "dave:s3cr3tPW/x@y@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", nullptr},
        {"scheme missing, query", "erin:s3cr3tPW@ctl.example/net.toml?k=v#f",
         "****:****@ctl.example/net.toml?k=v#f", nullptr},
        {"another scheme with an authority", "ftp://user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", nullptr},
        {"another scheme, no slashes", "ssh:user:s3cr3tPW@ctl.example/net.toml",
         "****:****@ctl.example/net.toml", nullptr},
        {"controller URL, slashes missing", "controller:alice:s3cr3tPW@ctl.example.com/net.toml",
         "controller:****:****@ctl.example.com/net.toml", nullptr},
        {"file URL, slashes missing", "file:bob:s3cr3tPW@10.0.0.9/n2.toml",
         "file:****:****@10.0.0.9/n2.toml", nullptr, "file:///****:****@10.0.0.9/n2.toml"},
        {"file URL, one slash", "file:/carol:s3cr3tPW@10.0.0.9/n3.toml",
         "file:/****:****@10.0.0.9/n3.toml", nullptr, "file:///****:****@10.0.0.9/n3.toml"},
        {"controller URL, one slash", "controller:/Alice:s3cr3tPW@Ctl/net.toml",
         "controller:/****:****@Ctl/net.toml", nullptr},
    };
    return cases;
}

// How the URL value of a text that parses shows (in a log line, in the status report).
inline const std::string& masked_value(const MalformedUrl& c) {
    return c.value_masked.empty() ? c.masked : c.value_masked;
}

// How the agent's retrieval of a network at a text that parses fails: a file URL names a file
// that is not there; any other scheme but the controller's is none it retrieves from. A
// controller's network is retrieved with the controller's list only, and none is given: nothing.
inline std::optional<std::string> retrieval_failure(const MalformedUrl& c) {
    if (c.text.starts_with("controller:")) {
        return std::nullopt;
    }
    if (c.text.starts_with("file:")) {
        return "I/O error: No such file or directory (os error 2)";
    }
    return "Configuration parse error: Unsupported URL scheme: " + c.masked;
}

// A configuration file that loads, with the identity on lines 1 to 3 and, where `url` is given,
// a network whose URL is the string starting at line 5, column 14.
inline std::string config_file_text(std::string_view url = {}) {
    std::string text =
        "[identity]\n"
        "sk = \"0101010101010101010101010101010101010101010101010101010101010101\"\n"
        "pow = 977\n";
    if (!url.empty()) {
        text += "[[network]]\nconfig_url = " + toml_quoted(url) + "\n";
    }
    return text;
}

}  // namespace quorvel::testing

// What a log line may show of a URL. (Which path a URL takes is checked
// through the both-paths tests: 127.0.0.1 against localhost.)
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "webclient/web_request.h"

TEST(PrintableUrl, MasksPasswordsAndClientSecretsOnly) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://u:pw@h:1/p?password=2", "https://u:***@h:1/p?password=***"},
        {"http://u:p:q@h", "http://u:***@h"},
        {"https://h/t?password=abc&x=1&client_secret=s&xpassword=2",
         "https://h/t?password=***&x=1&client_secret=***&xpassword=2"},
        {"https://h/p?client_secret=s&b=2&password=", "https://h/p?client_secret=***&b=2&password=***"},
        // libcurl takes a URL without a scheme, or with one slash or three.
        {"ui:pw@h:1/p", "ui:***@h:1/p"},
        {"u:p'w@10.0.0.1/x", "u:***@10.0.0.1/x"},
        {"http:/ui:pw@h/p", "http:/ui:***@h/p"},
        {"http:///ui:pw@h/p", "http:///ui:***@h/p"},
        {"http://h/a&b?password=s&client_secret=c", "http://h/a&b?password=***&client_secret=***"},
        {"http://h/p?Password=s&CLIENT_SECRET=c&xPassword=2", "http://h/p?Password=***&CLIENT_SECRET=***&xPassword=2"},
        {"Issue another request to this URL: 'http://u:pw@h:1/loop'",
         "Issue another request to this URL: 'http://u:***@h:1/loop'"},
        // A password with an unencoded '/', '?' or '#' makes a URL libcurl refuses, and logs.
        {"http://u:SE/KR?I#T@h:1/x", "http://u:***@h:1/x"},
        {"u:a/b@h/x", "u:***@h/x"},
        {"http://john@example.com:Pa/ss@h:1/x", "http://john@example.com:***@h:1/x"},
        {"http://o'brien:S3cret@h/x", "http://o'brien:***@h/x"},
        {"u:S3 cret@h/x", "u:***@h/x"},
        {"http://h/r?from=https://a/&to=https://u:S3@h2/x", "http://h/r?from=https://a/&to=https://u:***@h2/x"},
        {"http://h/x\nerror [18] forged\x7f", "http://h/x\\x0aerror [18] forged\\x7f"},
        // A URL in the query does not hide the scheme-less one's password,
        // nor may its mask swallow a field name and show the field's value.
        {"ui:pw@h/cb?next=https://x/", "ui:***@h/cb?next=https://x/"},
        {"https://h/cb?to=ftp://a:b&password=sec@ret", "https://h/cb?to=ftp://a:***"},
        {"http://u:a&password=b@h/", "http://u:***"},
        {"https://h/cb#a=1&password=s3", "https://h/cb#a=1&password=***"},
        {"https://h/a&client_secret=s3?x=1", "https://h/a&client_secret=***"},
        {"http://user:/secret@h/", "http://user:***@h/"},
        {"https://h/p?a=1;password=s3;cr&b=2;Client_Secret=c", "https://h/p?a=1;password=***&b=2;Client_Secret=***"},
        // Nothing to mask.
        {"https://h/p?a=1&b=2", nullptr},
        {"https://h/password=x", nullptr},
        {"https://h/p?mypassword=1", nullptr},
        {"https://u@h:1/", nullptr},
        {"https://h:1/p?to=a:b@c", nullptr},
        {"h:1/p?to=a:b@c", nullptr},
        {"http://[::1]:1/to/a:b@c", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(get_printable_url(c.url), c.shown ? c.shown : c.url) << c.url;
    {
        // Field names match in ASCII whatever the host's locale.
        TurkishLocale turkish;
        ASSERT_TRUE(turkish.active());
        for (const auto& c : cases) EXPECT_EQ(get_printable_url(c.url), c.shown ? c.shown : c.url) << "tr: " << c.url;
    }
    // libcurl takes URLs of up to 8 MB, and every debug line prints one:
    // masking a URL full of "://" must not take minutes.
    std::string huge = "http://u:pw@h/?to=";
    for (int i = 0; i < 500000; ++i) huge += "a://b:c/";
    EXPECT_EQ(get_printable_url(huge + "@x"), "http://u:***@h/?to=a://b:***@x");
}

#include "sorvanel/agent/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::agent::redact {
namespace {

const std::string kMask(mask);

struct RedactCase {
    const char* what;
    std::string line;
    std::string expected;  // the same as `line` for a look-alike that must stay
};

TEST(RedactLine, MasksSecretsAndLeavesLookAlikes) {
    const std::vector<RedactCase> cases{
        // Secrets.
        {"quoted password with semicolon", "$db_password = \"hunter2\";",
         "$db_password = \"" + kMask + "\";"},
        {"JSON member", "  \"api_key\": \"abc123\",", "  \"api_key\": \"" + kMask + "\","},
        {"JSON member closing on the line", "{\"token\": \"abc\"}", "{\"token\": \"" + kMask},
        {"unquoted value with a stray quote", "secret=abc\",", "secret=" + kMask + ","},
        {"quoted value then a comment", "password = 'x' # old", "password = '" + kMask},
        {".env line", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG",
         "AWS_SECRET_ACCESS_KEY=" + kMask},
        {"YAML", "  client_secret: s3cr3t", "  client_secret: " + kMask},
        {"INI", "passwd=swordfish", "passwd=" + kMask},
        {"header", "Authorization: Bearer eyJhbGciOi", "Authorization: " + kMask},
        {"hyphenated key", "MY-API-KEY=123", "MY-API-KEY=" + kMask},
        {"key ending in a secret name", "oauth = x", "oauth = " + kMask},
        {"csrf token", "csrf_token: x", "csrf_token: " + kMask},
        {"commented key", "# password=old", "# password=" + kMask},
        {"Go declaration", "token := load()", "token :" + kMask + ")"},
        {"PHP constant", "define('DB_PASSWORD', 'pw');", "define('DB_PASSWORD', '" + kMask + "');"},
        {"PHP constant with spacing", "define( \"AUTH_TOKEN\" ,  abc  ) ;",
         "define( \"AUTH_TOKEN\" , " + kMask + ") ;"},
        {"PHP constant whose value calls", "define('SECRET', getenv('X')) // y",
         "define('SECRET', " + kMask + ")) // y"},
        {"RSA private key", "-----BEGIN RSA PRIVATE KEY-----", kMask + " (private key removed)"},
        {"indented OpenSSH key", "    -----BEGIN OPENSSH PRIVATE KEY-----",
         kMask + " (private key removed)"},
        {"Stripe live key", "key sk_live_0123456789abcdef", "key " + kMask},
        {"GitHub token in a URL", "https://x.test/?t=ghp_0123456789abcdef0123&y=1",
         "https://x.test/?t=" + kMask + "&y=1"},
        {"fine-grained GitHub token", "(github_pat_11ABCDEFG0123456789)", "(" + kMask + ")"},
        {"Slack token in quotes", "\"xoxb-1234-5678-abcdef\"", "\"" + kMask + "\""},
        {"AWS key id", "[AKIAIOSFODNN7EXAMPLE]", "[" + kMask + "]"},
        {"Google key after a non-secret key", "url=AIzaSyA1234567890abcdef", "url=" + kMask},
        {"token after a non-ASCII letter", "\xc3\xa9ghp_0123456789ab", "\xc3\xa9" + kMask},
        // Look-alikes that stay.
        {"empty line", "", ""},
        {"plain text", "nothing to hide here", "nothing to hide here"},
        {"key with no value", "password =   ", "password =   "},
        {"key with nothing after", "password:", "password:"},
        {"key containing but not ending in a name", "passwords_file = a.txt",
         "passwords_file = a.txt"},
        {"token count", "token_count: 12", "token_count: 12"},
        {"URL with a token parameter", "url: https://x.test/?token=abc",
         "url: https://x.test/?token=abc"},
        {"short vendor word", "sk_live_1234567", "sk_live_1234567"},
        {"lower-cased cloud key id", "akiaiosfodnn7example", "akiaiosfodnn7example"},
        {"vendor word inside a secret key's key text", "ghp_0123456789abcdef_token = 1",
         "ghp_0123456789abcdef_token = " + kMask},
        {"public key", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
        {"certificate", "-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----"},
        {"mention of a private key", "load the PRIVATE KEY from disk",
         "load the PRIVATE KEY from disk"},
        {"define of a non-secret", "define('DEBUG', true);", "define('DEBUG', true);"},
        {"define without a closing parenthesis", "define('SECRET', 'x'", "define('SECRET', 'x'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_line(c.line), c.expected) << c.what;
    }
}

TEST(RedactLine, SecretKeyNames) {
    for (const char* key : {"password", "DB_PASS", "dbpass", "Authorization", "\"apiKey\"",
                            "stripe.secret_key", "MY-API-KEY", "x_pwd"}) {
        EXPECT_EQ(is_secret_key(key), std::string(key) != "DB_PASS") << key;
    }
    for (const char* key : {"", "  ", "token_count", "passwords", "author"})
        EXPECT_FALSE(is_secret_key(key)) << key;
}

// The whole block of a private key is masked, not only its BEGIN line; the
// lines after its END line are judged again.
TEST(FileRedactor, MasksAPrivateKeyBlockToItsEnd) {
    FileRedactor redactor;
    const std::vector<std::pair<std::string, std::string>> lines{
        {"config:", "config:"},
        {"  -----BEGIN EC PRIVATE KEY-----", kMask + " (private key removed)"},
        {"  MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5oJNhPalkxVi8", kMask},
        {"  -----END EC PRIVATE KEY-----", kMask},
        {"after: 1", "after: 1"},
        {"-----BEGIN PRIVATE KEY-----abc-----END PRIVATE KEY-----",
         kMask + " (private key removed)"},
        {"after the one-line key", "after the one-line key"},
    };
    for (const auto& [line, expected] : lines) EXPECT_EQ(redactor.redact(line), expected) << line;
}

TEST(FileRedactor, AnUnendedKeyMasksTheRestOfTheFile) {
    FileRedactor redactor;
    EXPECT_TRUE(redactor.observe("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_TRUE(redactor.observe("b3BlbnNzaC1rZXktdjEAAAAA"));
    EXPECT_EQ(redactor.redact("password: x"), kMask);
}

}  // namespace
}  // namespace sorvanel::agent::redact

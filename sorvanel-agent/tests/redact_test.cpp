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
                            "stripe.secret_key", "MY-API-KEY", "x_pwd", "SMTP_PASSWORD",
                            "APP_SECRET", "GH_TOKEN", "SECRET_KEY_BASE", "client-key-data"}) {
        EXPECT_TRUE(is_secret_key(key)) << key;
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

// Each shape's secret is given apart, so the check is that none of it is
// left, whatever the mask looks like.
struct SecretShape {
    const char* what;
    std::string line;
    std::string secret;
};

TEST(RedactLine, MasksTheWiderShapesOfSecrets) {
    const std::vector<SecretShape> shapes{
        {"postgres URL", "DATABASE_URL_X postgres://app:Pg5ecretPw@db.local:5432/app",
         "Pg5ecretPw"},
        {"mysql URL", "dsn mysql://root:My5qlPw@127.0.0.1/db", "My5qlPw"},
        {"https URL", "remote https://bob:Gh7Pw9xz@git.example/x.git", "Gh7Pw9xz"},
        {"git credentials", "https://alice:ghx_notaprefix99@github.com", "ghx_notaprefix99"},
        {"Anthropic key", "key sk-ant-api03-AbCdEf0123456789xyz", "AbCdEf0123456789xyz"},
        {"Hugging Face token", "use hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567 here",
         "AbCdEfGhIjKlMnOpQrStUvWxYz01234567"},
        {"npm token", "npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
         "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
        {"GitLab token", "glpat-AbCdEf0123456789xyzW", "AbCdEf0123456789xyzW"},
        {"SendGrid key", "SG.abcdefghijklmnopqrstuv.ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg"},
        {"JSON web token",
         "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV",
         "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV"},
        {"Slack webhook", "notify https://hooks.slack.com/services/T000/B000/XXXXsecretXXXX",
         "XXXXsecretXXXX"},
        {"key ending _PASS", "SMTP_PASS=Sm7pPass", "Sm7pPass"},
        {"key ending _TOKEN", "export CI_TOKEN=C1tok3n", "C1tok3n"},
        {"SECRET_KEY_BASE", "SECRET_KEY_BASE=abcdef0123456789", "abcdef0123456789"},
        {".netrc", "machine api.example login bob password N3trcPw", "N3trcPw"},
        {".pgpass", "db.local:5432:app:bob:PgP4ssw0rd", "PgP4ssw0rd"},
        {"curl -u", "curl -u bob:Cu7lPw https://x.example", "Cu7lPw"},
        {"mysql -p", "mysql -u root -pMy7qlPw app", "My7qlPw"},
        {"password element", "<user>bob</user><password>Xm7Pw</password>", "Xm7Pw"},
        {"kubeconfig key data",
         "    client-key-data: LS0tLS1CRUdJTiBSU0E=", "LS0tLS1CRUdJTiBSU0E="},
        {"kubeconfig token", "    token: kub3t0k3n", "kub3t0k3n"},
        {".npmrc", "//registry.npmjs.org/:_authToken=Npmrc70k3n", "Npmrc70k3n"},
        {"quoted private key", "PRIVATE_KEY=\"-----BEGIN RSA PRIVATE KEY-----MIIEpAIB", "MIIEpAIB"},
        {"one-line JSON key",
         R"({"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\nMIIEvQIB\n-----END PRIVATE KEY-----\n"})",
         "MIIEvQIB"},
        {"key behind a comment", "# -----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNz", "b3BlbnNz"},
        {"key after a byte-order mark", "\xEF\xBB\xBF-----BEGIN EC PRIVATE KEY----- MHcCAQE",
         "MHcCAQE"},
    };
    for (const auto& shape : shapes) {
        const std::string masked = redact_line(shape.line);
        EXPECT_EQ(masked.find(shape.secret), std::string::npos) << shape.what << ": " << masked;
    }
    // Identifiers that begin like a token stay.
    for (const char* kept :
         {"from huggingface_hub import hf_hub_download", "const npm_package_version = 1",
          "mysql --port 3306", "the password is checked below", "12:30:00"})
        EXPECT_EQ(redact_line(kept), kept);
}

// A key built line by line, each line quoted or behind a quote sign, is
// masked from its BEGIN to its END.
TEST(FileRedactor, MasksAKeyWhoseLinesStandInsideOtherText) {
    FileRedactor redactor;
    const std::vector<std::pair<std::string, bool>> lines{
        {"const key = \"-----BEGIN RSA PRIVATE KEY-----\\n\" +", true},
        {"    \"MIIEowIBAAKCAQEAsecretbody\\n\" +", true},
        {"    \"-----END RSA PRIVATE KEY-----\";", true},
        {"> -----BEGIN PRIVATE KEY-----", true},
        {"> MIIEvQIBADANBgkqhkiG", true},
        {"> -----END PRIVATE KEY-----", true},
        {"const after = 1;", false},
    };
    for (const auto& [line, masked] : lines) {
        const std::string out = redactor.redact(line);
        EXPECT_EQ(out != line, masked) << line;
        EXPECT_EQ(out.find("MII"), std::string::npos) << line;
    }
}

TEST(FileRedactor, AnUnendedKeyMasksTheRestOfTheFile) {
    FileRedactor redactor;
    EXPECT_TRUE(redactor.observe("-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_TRUE(redactor.observe("b3BlbnNzaC1rZXktdjEAAAAA"));
    EXPECT_EQ(redactor.redact("password: x"), kMask);
}

}  // namespace
}  // namespace sorvanel::agent::redact

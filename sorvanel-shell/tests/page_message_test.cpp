// The page-message protocol without a window: what the page sends and from
// where, and what the shell makes of it.

#include "page_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = sorvanel::core::json;
using json::Json;
using namespace sorvanel::shell;

namespace {

constexpr std::string_view kPage = "sorvanel://localhost/index.html";

// The defaults describe the permitted caller, the shell's own page in the main window, so a test
// overrides just the part it wants refused.
PageRequest read(std::string_view text, std::string_view address = kPage,
                 std::string_view window = "main") {
    return read_page_message(text, address, window, Capability{});
}

// Also used as the failure text of other tests, where it tells why a request that should have been
// accepted was not.
std::string refusal_of(const PageRequest& request) {
    const auto* refusal = std::get_if<PageRefusal>(&request);
    return refusal ? refusal->text : "(not refused)";
}

// One row of the refusal table. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. The message is a std::string because one row carries a NUL inside
// it.
struct RefusalCase {
    const char* name;
    std::string message;
    std::string address;
    std::string refusal;
};

std::vector<RefusalCase> refusal_cases() {
    const std::string not_ours(kNotOurMessage);
    // Acceptable by itself, so in the rows that reuse it the refusal can only come from the
    // address or from the text added after it.
    const std::string invoke = R"({"op":"invoke","command":"x"})";
    // The NUL row appends its character through a std::string, since a C string literal would end
    // there and hide the text behind it. A missing operation reads as an empty name, which is why
    // that refusal starts with a blank. The lookalike address begins with the real scheme and
    // host, so comparing only the start of the address would let it through.
    return {
        {"NotJson", "{op:", std::string(kPage), not_ours},
        {"EmptyText", "", std::string(kPage), not_ours},
        {"NotAnObject", R"(["invoke"])", std::string(kPage), not_ours},
        {"FieldGivenTwice", R"({"op":"invoke","command":"a","command":"b"})", std::string(kPage),
         not_ours},
        {"NestedFieldGivenTwice", R"({"op":"invoke","command":"a","args":{"k":1,"k":2}})",
         std::string(kPage), not_ours},
        {"TextAfterTheValue", invoke + " x", std::string(kPage), not_ours},
        {"TextAfterANul", invoke + std::string(1, '\0') + "x", std::string(kPage), not_ours},
        {"NestedDeeperThanTheReaderAllows",
         R"({"op":"invoke","command":"x","args":{"a":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}}",
         std::string(kPage), not_ours},
        {"UnknownOperation", R"({"op":"clipboard.writeText","text":"x"})", std::string(kPage),
         "clipboard.writeText not allowed"},
        {"ListeningIsThePagesOwn", R"({"op":"listen","event":"x"})", std::string(kPage),
         "listen not allowed"},
        {"NoOperation", R"({"command":"x"})", std::string(kPage), " not allowed"},
        {"OperationNotText", R"({"op":1})", std::string(kPage), "`op` must be a text"},
        {"ForeignPage", invoke, "https://example.org/index.html", "invoke not allowed"},
        {"LookalikeOrigin", invoke, "sorvanel://localhost.example.org/", "invoke not allowed"},
        {"OriginWithoutPath", invoke, "sorvanel://localhost", "invoke not allowed"},
        {"NoPageAddress", invoke, "", "invoke not allowed"},
        {"CommandNotText", R"({"op":"invoke","command":5})", std::string(kPage),
         "`command` must be a text"},
        {"BytesNotAList", R"({"op":"invoke","command":"x","bytes":"AQI="})", std::string(kPage),
         "`bytes` must be a list of bytes"},
        {"ByteTooLarge", R"({"op":"invoke","command":"x","bytes":[1,256]})", std::string(kPage),
         "`bytes` must be a list of bytes"},
        {"ByteNegative", R"({"op":"invoke","command":"x","bytes":[-1]})", std::string(kPage),
         "`bytes` must be a list of bytes"},
        {"ByteFraction", R"({"op":"invoke","command":"x","bytes":[1.5]})", std::string(kPage),
         "`bytes` must be a list of bytes"},
        {"DialogOptionsNotAnObject", R"({"op":"dialog.ask","options":"x"})", std::string(kPage),
         "`options` must be an object"},
        {"AskMessageNotText", R"({"op":"dialog.ask","options":{"message":3}})", std::string(kPage),
         "`message` must be a text"},
        {"FiltersNotAList", R"({"op":"dialog.open","options":{"filters":{}}})", std::string(kPage),
         "`filters` must be a list"},
        {"FilterNotAnObject", R"({"op":"dialog.open","options":{"filters":["gguf"]}})",
         std::string(kPage), "`filters` must be a list of objects"},
        {"ExtensionsNotAList",
         R"({"op":"dialog.save","options":{"filters":[{"name":"M","extensions":"md"}]}})",
         std::string(kPage), "`extensions` must be a list"},
        {"FileAddress", R"({"op":"opener.openUrl","url":"file:///etc/passwd"})", std::string(kPage),
         "only http and https addresses can be opened"},
        {"MailAddress", R"({"op":"opener.openUrl","url":"mailto:a@b.c"})", std::string(kPage),
         "only http and https addresses can be opened"},
        {"NoAddress", R"({"op":"opener.openUrl"})", std::string(kPage),
         "only http and https addresses can be opened"},
    };
}

class PageMessageRefusal : public testing::TestWithParam<RefusalCase> {};

}  // namespace

TEST_P(PageMessageRefusal, IsAnsweredWithItsText) {
    const RefusalCase& c = GetParam();
    // The window stays "main" for each row; the window rule has its own test below.
    EXPECT_EQ(refusal_of(read(c.message, c.address)), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, PageMessageRefusal, testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PageMessage, AnotherWindowMayNotCall) {
    EXPECT_EQ(refusal_of(read(R"({"op":"invoke","command":"x"})", kPage, "second")),
              "invoke not allowed");
}

TEST(PageMessage, InvokeCarriesItsArgumentsOrItsBytes) {
    auto request = read(R"({"op":"invoke","command":"echo","args":{"text":"hällo","n":[1,2]}})");
    // Points into request, so each later assignment to request needs a fresh get_if before call is
    // used again.
    auto* call = std::get_if<InvokeRequest>(&request);
    ASSERT_NE(call, nullptr) << refusal_of(request);
    EXPECT_EQ(call->command, "echo");
    EXPECT_EQ(call->args, Json::parse(R"({"text":"hällo","n":[1,2]})"));
    EXPECT_FALSE(call->bytes.has_value());

    request = read(R"({"op":"invoke","command":"upload","bytes":[0,1,255]})");
    call = std::get_if<InvokeRequest>(&request);
    ASSERT_NE(call, nullptr) << refusal_of(request);
    // 0 and 255 are the ends of the accepted range; the refusal table holds their neighbours, -1
    // and 256.
    EXPECT_EQ(call->bytes, (std::vector<std::uint8_t>{0, 1, 255}));
    // With bytes given and no arguments, args is still an empty object and not null, so a command
    // can read it in the same way.
    EXPECT_EQ(call->args, Json::object());

    // Absent or null arguments read as an empty object; a non-object is passed
    // on for the command's own reader to refuse.
    for (const char* text :
         {R"({"op":"invoke","command":"c"})", R"({"op":"invoke","command":"c","args":null})"}) {
        request = read(text);
        call = std::get_if<InvokeRequest>(&request);
        ASSERT_NE(call, nullptr) << refusal_of(request);
        EXPECT_EQ(call->args, Json::object()) << text;
    }
    // Depth alone is no reason to refuse: 100 nested lists pass, while the 100000 in the refusal
    // table do not.
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    request = read(R"({"op":"invoke","command":"c","args":{"a":)" + nested + "}}");
    ASSERT_NE(std::get_if<InvokeRequest>(&request), nullptr) << refusal_of(request);

    request = read(R"({"op":"invoke","command":"c","args":[1]})");
    ASSERT_NE(std::get_if<InvokeRequest>(&request), nullptr);
    EXPECT_EQ(std::get<InvokeRequest>(request).args, Json::parse("[1]"));
}

TEST(PageMessage, DialogsAreReadIntoTheirForms) {
    auto request = read(
        R"({"op":"dialog.ask","options":{"title":"T","message":"M","kind":"warning","okLabel":"Yes"}})");
    auto* dialog = std::get_if<DialogRequest>(&request);
    ASSERT_NE(dialog, nullptr) << refusal_of(request);
    EXPECT_EQ(dialog->op, ShellOp::DialogAsk);
    // The page's options are kept as they came, next to the form that was read from them.
    EXPECT_EQ(dialog->options["title"], "T");
    const auto& ask = std::get<AskRequest>(dialog->form);
    EXPECT_EQ(ask.kind, AskKind::Warning);
    EXPECT_EQ(ask.message, "M");
    EXPECT_EQ(ask.title, "T");
    EXPECT_EQ(ask.ok_label, "Yes");
    // The message gave no cancel label, so this is the default.
    EXPECT_EQ(ask.cancel_label, "Cancel");

    // Options may be left out altogether; the title is then absent, which differs from an empty
    // title.
    request = read(R"({"op":"dialog.ask"})");
    ASSERT_NE(std::get_if<DialogRequest>(&request), nullptr) << refusal_of(request);
    EXPECT_EQ(std::get<AskRequest>(std::get<DialogRequest>(request).form).title, std::nullopt);

    // The extension list holds a number beside a text. The number is dropped without refusing the
    // request, so one pattern remains below.
    request = read(
        R"({"op":"dialog.open","options":{"title":"Pick","filters":[{"name":"GGUF model","extensions":["gguf",7]}]}})");
    dialog = std::get_if<DialogRequest>(&request);
    ASSERT_NE(dialog, nullptr) << refusal_of(request);
    // Refers into request and holds only until request is assigned again.
    const auto& open = std::get<FileRequest>(dialog->form);
    EXPECT_EQ(open.mode, FileDialogMode::Open);
    EXPECT_EQ(open.title, "Pick");
    ASSERT_EQ(open.filters.size(), 1u);
    EXPECT_EQ(open.filters[0].name, "GGUF model");
    EXPECT_EQ(open.filters[0].patterns, std::vector<std::string>{"*.[gG][gG][uU][fF]"});

    // The directory flag turns an open dialog into a folder dialog.
    request = read(R"({"op":"dialog.open","options":{"directory":true}})");
    ASSERT_NE(std::get_if<DialogRequest>(&request), nullptr) << refusal_of(request);
    EXPECT_EQ(std::get<FileRequest>(std::get<DialogRequest>(request).form).mode,
              FileDialogMode::OpenFolder);

    // The same flag has no effect on a save dialog, whose mode stays Save; defaultPath arrives as
    // the suggested name.
    request = read(R"({"op":"dialog.save","options":{"directory":true,"defaultPath":"chat.md"}})");
    ASSERT_NE(std::get_if<DialogRequest>(&request), nullptr) << refusal_of(request);
    const auto& save = std::get<FileRequest>(std::get<DialogRequest>(request).form);
    EXPECT_EQ(save.mode, FileDialogMode::Save);
    EXPECT_EQ(save.default_name, "chat.md");
}

TEST(PageMessage, OnlyWebAddressesAreOpened) {
    const auto request = read(R"({"op":"opener.openUrl","url":"https://example.org/page"})");
    ASSERT_NE(std::get_if<OpenUrlRequest>(&request), nullptr) << refusal_of(request);
    EXPECT_EQ(std::get<OpenUrlRequest>(request).url, "https://example.org/page");
}

TEST(PageMessage, AMessageOver48MebibytesIsRefusedBeforeItIsRead) {
    // Blanks after a value are valid JSON, so only the size can refuse these.
    std::string text = R"({"op":"invoke","command":"x"})";
    // Pads the message to exactly the limit, 48 * 1024 * 1024 = 50331648 bytes, which is still
    // accepted.
    text.resize(kMaxPageMessageBytes, ' ');
    const PageRequest at_limit = read(text);
    EXPECT_NE(std::get_if<InvokeRequest>(&at_limit), nullptr) << refusal_of(at_limit);
    // One byte more is the smallest message that is refused.
    text.push_back(' ');
    EXPECT_EQ(refusal_of(read(text)), "the message is larger than 48 MiB");
}

TEST(PageMessage, EnvelopesCarryAValueAnErrorRecordOrAText) {
    // The value is JSON text already and goes into the envelope as it is; passing plain unquoted
    // text would make the envelope invalid.
    EXPECT_EQ(envelope_ok("null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(envelope_ok(R"({"a":[1]})"), R"({"ok":true,"value":{"a":[1]}})");
    // The kind of JSON decides the field: an object goes under "error", a JSON string such as
    // text_json makes goes under "text".
    EXPECT_EQ(envelope_rejection(R"({"code":"not_found","message":"m"})"),
              R"({"ok":false,"error":{"code":"not_found","message":"m"}})");
    EXPECT_EQ(envelope_rejection(text_json("no \"x\"")), R"({"ok":false,"text":"no \"x\""})");
    // The names must be those the page sends as "op", since they are matched as text.
    EXPECT_EQ(op_name(ShellOp::DialogOpen), "dialog.open");
    EXPECT_EQ(op_name(ShellOp::OpenUrl), "opener.openUrl");
}

TEST(PageMessage, ExtensionPatternsMatchAnyLetterCase) {
    // A letter becomes a pair of its two cases, lower case first, while digits and dots stay as
    // they are: "7z" gives "*.7[zZ]". Characters special to a glob get a backslash, so "a?[b]"
    // matches only those very characters. A lone "*" keeps its meaning and accepts any extension.
    const std::pair<const char*, const char*> cases[] = {
        {"gguf", "*.[gG][gG][uU][fF]"},
        {"JSON", "*.[jJ][sS][oO][nN]"},
        {"md", "*.[mM][dD]"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"7z", "*.7[zZ]"},
        {"*", "*.*"},
        {"a?[b]", "*.[aA]\\?\\[[bB]\\]"},
        {"", "*."},
    };
    for (const auto& [extension, pattern] : cases) EXPECT_EQ(extension_pattern(extension), pattern);
}

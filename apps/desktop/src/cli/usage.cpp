/*
 * Assembles the console's help text and its version line. The help is one long string built on
 * first use and then shared by all callers, with a single line that varies according to whether
 * the build has an update feed. The runtime and voice commands return it for their help word and
 * append it to the error for an unknown subcommand.
 */
#include "cli/usage.hpp"

#include "app/product.hpp"
#include "services/update.hpp"

namespace sorvanel::desktop::cli {

namespace {

// Joins three parts in printed order: a fixed block, the line on the update check and a second
// fixed block. Neighbouring literals merge without a separator, so each printed line needs its own
// line break. The sentence about the shorter Linux name is one line spread over two literals, and
// the first of them therefore ends in a space.
std::string build_usage() {
    // An empty host means this build has no update feed; the choice of the update line below
    // depends on it.
    const std::string host = update::feed_host();
    // The subcommands are written out by hand and are not derived from the dispatch code. A verb
    // added to runtime_command or voice_command has to be added here too, or the help will not
    // mention it. The same holds for limits: the 1 to 60 seconds and the language codes of `voice
    // record` repeat what that command checks and names in its own errors.
    std::string text =
        "Sorvanel commands\n"
        "\n"
        "On Linux, `sorvanel` is a shorter name for `sorvanel-desktop`: both run the same "
        "program.\n"
        "\n"
        "Usage:\n"
        "  sorvanel-desktop plugin info\n"
        "  sorvanel-desktop plugin list\n"
        "  sorvanel-desktop plugin install <package-dir>\n"
        "  sorvanel-desktop plugin enable  <plugin-id>\n"
        "  sorvanel-desktop plugin disable <plugin-id>\n"
        "  sorvanel-desktop plugin grant   <plugin-id> <permission>[,<permission>...]\n"
        "  sorvanel-desktop plugin revoke  <plugin-id>\n"
        "  sorvanel-desktop plugin run     <plugin-id> <capability> [text]\n"
        "  sorvanel-desktop plugin uninstall <plugin-id>\n"
        "\n"
        "  sorvanel-desktop model catalog\n"
        "  sorvanel-desktop model assess   [model-id]\n"
        "  sorvanel-desktop model list\n"
        "  sorvanel-desktop model plan     <model-id>\n"
        "  sorvanel-desktop model download <model-id>\n"
        "  sorvanel-desktop model inspect  <path-to.gguf>\n"
        "  sorvanel-desktop model import   <path-to.gguf>\n"
        "  sorvanel-desktop model verify   <model-id>\n"
        "  sorvanel-desktop model delete   <model-id>\n"
        "\n"
        "  sorvanel-desktop runtime status\n"
        "  sorvanel-desktop runtime start   <model-id>\n"
        "  sorvanel-desktop runtime stop\n"
        "  sorvanel-desktop runtime restart\n"
        "  sorvanel-desktop runtime prompt  [text]\n"
        "  sorvanel-desktop runtime memory\n"
        "  sorvanel-desktop runtime bench   <model-id> [text]\n"
        "  sorvanel-desktop runtime switch  <from-model-id> <to-model-id>\n"
        "  sorvanel-desktop runtime offline-check <model-id>\n"
        "\n"
        "  sorvanel-desktop document read      <path>\n"
        "  sorvanel-desktop document summarize <path>\n"
        "  sorvanel-desktop document ask       <path> <question>\n"
        "  sorvanel-desktop document translate <path> <language>\n"
        "\n"
        "  sorvanel-desktop agent grants\n"
        "  sorvanel-desktop agent allow    <folder>\n"
        "  sorvanel-desktop agent revoke   <grant-id>\n"
        "  sorvanel-desktop agent search   <text> [ext,ext]\n"
        "  sorvanel-desktop agent read     <path> [from] [to]\n"
        "  sorvanel-desktop agent list     <path>\n"
        "  sorvanel-desktop agent inspect  <path>\n"
        "  sorvanel-desktop agent document <path>\n"
        "  sorvanel-desktop agent ask      <question>\n"
        "\n"
        "  sorvanel-desktop voice status\n"
        "  sorvanel-desktop voice models\n"
        "  sorvanel-desktop voice download   <speech-model-id>\n"
        "  sorvanel-desktop voice delete     <speech-model-id>\n"
        "  sorvanel-desktop voice transcribe <path-to.wav> [auto|en|de|ru|uk]\n"
        "  sorvanel-desktop voice devices   (input devices; the default one and its format)\n"
        "  sorvanel-desktop voice record    <seconds> [auto|en|de|ru|uk]\n"
        "                                   (1 to 60 s from the default microphone, through\n"
        "                                   the same code as the microphone button; prints\n"
        "                                   the level and the text; the audio is deleted)\n"
        "\n"
        "  sorvanel-desktop diagnostics     (a report without chats, documents or names;\n"
        "                                   on Linux also the distribution, kernel, kind of\n"
        "                                   session, sound server, WebKitGTK and the limits\n"
        "                                   of a container)\n";
    // Exactly one of the two lines is added. In the second branch `host` is a std::string, which
    // makes joining it to the literals legal and gives the whole conditional that type; the plain
    // literal of the first branch is converted to match.
    text += host.empty()
                ? "  sorvanel-desktop update check    (this build has no update feed to ask)\n"
                : "  sorvanel-desktop update check    (asks " + host + "; never downloads)\n";
    // Continues directly after the update line, so it starts with a line break of its own to leave
    // a blank line between the groups. The remark on standard input describes what `runtime
    // prompt` does when its text is left out. The dash in the `--open` entry is written as an
    // escape, so it does not depend on the encoding of the source.
    text +=
        "\n"
        "  sorvanel-desktop chat [--model <model-id>]\n"
        "                                   (a conversation in the terminal: the model stays\n"
        "                                   loaded until /exit or the end of input; the\n"
        "                                   conversation is kept in memory only and is not\n"
        "                                   written to disk; without --model, the model\n"
        "                                   chosen in the window. In the chat: /help, /new\n"
        "                                   to start over, /more to continue an answer cut\n"
        "                                   off at the length limit)\n"
        "\n"
        "  sorvanel-desktop help | --help    (this text)\n"
        "  sorvanel-desktop --version\n"
        "\n"
        "  sorvanel-desktop hardware\n"
        "  sorvanel-desktop hardware memory     [model-id]\n"
        "  sorvanel-desktop hardware recommend\n"
        "  sorvanel-desktop hardware profiles   <model-id>\n"
        "  sorvanel-desktop hardware benchmark  <model-id> [max-tokens]\n"
        "\n"
        "With no text argument, `run` and `prompt` read from standard input.\n"
        "\n"
        "Options:\n"
        "  --data-dir <path>   Use this data directory instead of the default.\n"
        "  --model <model-id>  Load this model first, for commands that need one.\n"
        "                      The backend stops again when the process exits.\n"
        "  --profile <name>    Use this performance profile for one command, without\n"
        "                      changing what is stored: eco, balanced or performance.\n"
        "  --open <section>    Start the window on this section instead of Chat:\n"
        "                      chat, models, plugins, documents, settings or about.\n"
        "                      For verification and support \u2014 it changes nothing else.\n"
        "  --policy <name>     Use this memory policy for one command, without changing\n"
        "                      what is stored: safe, balanced or advanced. Separate\n"
        "                      from --profile: this decides how much memory Sorvanel\n"
        "                      will commit, not how a loaded model runs.\n"
        "  --safe-rendering    Linux: draw the window without the graphics card, for\n"
        "                      this launch only (for a window that stays empty).\n";
    return text;
}

}  // namespace

// Returns a reference that stays valid until the program ends, so callers may keep it or copy from
// it, as the command functions do when they return it by value.
const std::string& usage_text() {
    // Built once, on the first call, and the language guarantees that this is done by one thread
    // even if several arrive together. The update host is therefore read at that moment and later
    // calls repeat the same text.
    static const std::string text = build_usage();
    return text;
}

// Unlike the usage text, the line has no line break at its end, so whoever prints it has to add
// one.
std::string version_line() {
    // Both constants are turned into std::string first, so that + joins text with a single space
    // between the name and the version.
    return std::string(product::kPackageName) + " " + std::string(product::kVersion);
}

}  // namespace sorvanel::desktop::cli

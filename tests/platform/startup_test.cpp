/*
 * Checks manage_startup, which turns starting at login on or off and answers with a success flag
 * and a message. The Windows tests take apart the PowerShell script handed to a RecordingRunner,
 * so no shortcut is really made; the Mac tests let the property list be written under a temporary
 * home and read it back. Failures are expected as a false flag with a fixed prefix, not as
 * exceptions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/powershell.h"
#include "tests/platform/test_support.h"
#include "tests/platform/xml_reader.h"

namespace vostrel::platform {
namespace {

using testing::RecordingRunner;
using testing::TempDir;
using testing::tokenize_powershell;
using testing::XmlElement;
using testing::XmlReader;

using Result = std::pair<bool, std::string>;

// Binary mode keeps line endings as written, so contents can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An artefact that cannot be deleted: a folder with something in it.
void make_undeletable(const std::filesystem::path& p) {
    // std::filesystem::remove refuses a folder that is not empty, even for a privileged user whom
    // permission bits would not stop. Such a folder also blocks writing a file at the same path.
    std::filesystem::create_directories(p / "inside");
}

// Redirects APPDATA to a temporary folder and records PowerShell requests instead of running them.
// The Startup folder is not created here, so a test that needs a shortcut on disk has to make the
// folder first.
class WindowsStartup : public ::testing::Test {
  protected:
    TempDir appdata;
    RecordingRunner runner;
    // Must come after `appdata` and `runner`: members are initialised in declaration order and
    // this one reads both. Destruction runs in reverse, so the override is gone before what it
    // refers to.
    ScopedHost host{{.os_type = "Windows",
                     .environment = {{"APPDATA", appdata.text()}},
                     .process_runner = runner.runner()}};
    std::filesystem::path startup_folder() const {
        return appdata.path() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
    }
    std::filesystem::path shortcut() const { return startup_folder() / "Vostrel.lnk"; }
};

TEST_F(WindowsStartup, EnableRunsTheShortcutScriptWithLiteralPaths) {
    // $1 and backticks would be expanded inside a double-quoted PowerShell string, so this path
    // arrives intact only if it is written as a literal.
    const std::string exe = "C:\\Program Files\\Vostrel $1 `x`\\Vostrel.exe";
    EXPECT_EQ(manage_startup(true, exe), (Result{true, "Added to startup"}));
    ASSERT_EQ(runner.requests.size(), 1U);
    const auto& argv = runner.requests[0].argv;
    // Guards the fixed indexes below against a shorter command line.
    ASSERT_EQ(argv.size(), 3U);
    EXPECT_EQ(argv[0], "powershell");
    EXPECT_EQ(argv[1], "-Command");
    // The tokenizer swaps each single-quoted string for <S>. The literals then prove the values
    // and their order, and the remaining code proves that no part of a path ended up outside the
    // quotes.
    const auto tokens = tokenize_powershell(argv[2]);
    EXPECT_EQ(tokens.literals, (std::vector<std::string>{"Stop", path_to_utf8(shortcut()), exe,
                                                         "C:\\Program Files\\Vostrel $1 `x`"}));
    // The first statement makes PowerShell stop at an error. Without it a failed Save could still
    // end in exit code 0 and be taken for success.
    EXPECT_EQ(tokens.code,
              "$ErrorActionPreference = <S>\n"
              "$shell = New-Object -ComObject WScript.Shell\n"
              "$shortcut = $shell.CreateShortcut(<S>)\n"
              "$shortcut.TargetPath = <S>\n"
              "$shortcut.WorkingDirectory = <S>\n"
              "$shortcut.Save()\n");
}

TEST_F(WindowsStartup, EnablingTwiceRewritesTheSameShortcut) {
    EXPECT_EQ(manage_startup(true, "C:\\Apps\\Vostrel.exe"), (Result{true, "Added to startup"}));
    EXPECT_EQ(manage_startup(true, "C:\\Apps\\Vostrel.exe"), (Result{true, "Added to startup"}));
    ASSERT_EQ(runner.requests.size(), 2U);
    // Equal commands name the same shortcut file, so a second run saves over the first instead of
    // adding another.
    EXPECT_EQ(runner.requests[0].argv, runner.requests[1].argv);
}

TEST_F(WindowsStartup, WorkingFolderIsTheExecutablesParent) {
    // A drive root and a share root keep their final backslash, while deeper folders lose it;
    // forward slashes become backslashes, and a bare file name gives ".". The results must be the
    // same on a POSIX build, where std::filesystem does not split at backslashes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Apps\\Vostrel\\Vostrel.exe", "C:\\Apps\\Vostrel"},
        {"C:\\Vostrel.exe", "C:\\"},
        {"C:/Apps/Vostrel/Vostrel.exe", "C:\\Apps\\Vostrel"},
        {"\\\\nas\\tools\\Vostrel.exe", "\\\\nas\\tools\\"},
        {"\\\\nas\\tools\\bin\\Vostrel.exe", "\\\\nas\\tools\\bin"},
        {"Vostrel.exe", "."},
        {"D:\\run.bat", "D:\\"},
    };
    for (const auto& [exe, folder] : cases) {
        // Cleared on each pass so that requests[0] belongs to the current case.
        runner.requests.clear();
        manage_startup(true, exe);
        ASSERT_EQ(runner.requests.size(), 1U);
        // Literal 3 is the working folder, after the error preference, the shortcut path and the
        // target. at() throws instead of reading out of range if the script has fewer strings.
        EXPECT_EQ(tokenize_powershell(runner.requests[0].argv.at(2)).literals.at(3), folder) << exe;
    }
}

TEST_F(WindowsStartup, MessagesOfEveryOutcome) {
    EXPECT_EQ(manage_startup(true, std::nullopt), (Result{false, "No executable path provided"}));
    EXPECT_EQ(manage_startup(true, ""), (Result{false, "No executable path provided"}));
    // A missing or empty path is refused before PowerShell is started.
    EXPECT_TRUE(runner.requests.empty());

    // The expected message ends at the closing quote, so the trailing \r\n of the error output has
    // to be trimmed.
    runner.result = {1, "", "Exception calling \"Save\"\r\n"};
    EXPECT_EQ(manage_startup(true, "C:\\Vostrel.exe"),
              (Result{false,
                      "Failed to add to startup: PowerShell exited with code 1: Exception "
                      "calling \"Save\""}));

    // The fake looks at `error` before `result`, so from here on each run would throw, whatever
    // the result says.
    runner.error = std::system_error(2, std::generic_category(), "powershell");
    EXPECT_EQ(manage_startup(true, "C:\\Vostrel.exe"),
              (Result{false, std::string("Failed to add to startup: ") + runner.error->what()}));

    // Still passes with a runner that throws, and before the Startup folder exists: an absent
    // shortcut counts as success.
    EXPECT_EQ(manage_startup(false, std::nullopt), (Result{true, "Startup not active"}));

    std::filesystem::create_directories(startup_folder());
    // The unnamed stream closes at the end of the statement, so the file is complete and no longer
    // held open when it is removed.
    std::ofstream(shortcut()) << "lnk";
    EXPECT_EQ(manage_startup(false, std::nullopt), (Result{true, "Removed from startup"}));
    EXPECT_FALSE(std::filesystem::exists(shortcut()));

    // A folder under the shortcut's name counts as present, so removal is attempted and fails. The
    // system's wording varies, so only the prefix, and that something follows it, is checked.
    make_undeletable(shortcut());
    const auto [ok, message] = manage_startup(false, "C:\\Vostrel.exe");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.rfind("Failed to remove startup: ", 0), 0U) << message;
    EXPECT_GT(message.size(), std::string("Failed to remove startup: ").size());
}

TEST(WindowsStartupWithoutAppdata, FailsWithAMessageInsteadOfThrowing) {
    RecordingRunner runner;
    // The explicit nullopt hides the APPDATA that a Windows machine running the test would
    // normally have.
    ScopedHost host({.os_type = "Windows",
                     .environment = {{"APPDATA", std::nullopt}},
                     .process_runner = runner.runner()});
    EXPECT_EQ(manage_startup(true, "C:\\Vostrel.exe"),
              (Result{false, "Failed to add to startup: APPDATA is not set"}));
    // Disabling needs APPDATA too, since the shortcut's location is built from it; "Startup not
    // active" would be a wrong answer when the place cannot be known.
    EXPECT_EQ(manage_startup(false, std::nullopt),
              (Result{false, "Failed to remove startup: APPDATA is not set"}));
    EXPECT_TRUE(runner.requests.empty());
}

// Points the home folder at a temporary one, so the LaunchAgents folder of whoever runs the tests
// stays untouched. `home` comes first because the host is built from its path, and the agents
// folder is left for manage_startup to create.
class MacStartup : public ::testing::Test {
  protected:
    TempDir home;
    ScopedHost host{{.os_type = "Darwin", .home_folder = home.path()}};
    std::filesystem::path agents() const { return home.path() / "Library" / "LaunchAgents"; }
    std::filesystem::path plist() const { return agents() / "com.quenmark.vostrel.plist"; }
};

TEST_F(MacStartup, WritesTheLaunchAgent) {
    EXPECT_EQ(manage_startup(true, "/Applications/Vostrel.app/Contents/MacOS/Vostrel"),
              (Result{true, "Added to startup (Launch Agent created)"}));
    // Compared byte for byte, so a change to the template, even in indentation, has to be repeated
    // here.
    EXPECT_EQ(read_file(plist()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "    <key>Label</key>\n"
              "    <string>com.quenmark.vostrel</string>\n"
              "    <key>ProgramArguments</key>\n"
              "    <array>\n"
              "        <string>/Applications/Vostrel.app/Contents/MacOS/Vostrel</string>\n"
              "    </array>\n"
              "    <key>RunAtLoad</key>\n"
              "    <true/>\n"
              "    <key>StandardOutPath</key>\n"
              "    <string>/tmp/com.quenmark.vostrel.out</string>\n"
              "    <key>StandardErrorPath</key>\n"
              "    <string>/tmp/com.quenmark.vostrel.err</string>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST_F(MacStartup, MarkupInThePathStaysText) {
    // Bare & and < would break the document. The ready-made &amp; must be escaped again or it
    // would read back as a plain &, and a raw carriage return would be turned into a newline by an
    // XML parser, so it needs a character reference.
    const std::vector<std::string> paths = {
        "/Users/ana/Tom & Jerry/<b>Vostrel</b>/run_mac.sh",
        "/Users/ana/a&amp;b/]]>/\"quoted\" 'single'/run_mac.sh",
        "/Users/ana/J\xC3\xBCrgen/\xE5\x86\x99\xE7\x9C\x9F/run_mac.sh",
        "/Users/ana/tab\there/line\nbreak\r/run_mac.sh",
    };
    for (const auto& path : paths) {
        // Each pass overwrites the list written for the previous path, so the final comparison
        // also shows that the old path is gone.
        ASSERT_TRUE(manage_startup(true, path).first) << path;
        XmlReader reader(read_file(plist()));
        std::unique_ptr<XmlElement> root;
        ASSERT_NO_THROW(root = reader.document()) << path;
        ASSERT_EQ(root->name, "plist");
        ASSERT_EQ(root->children.size(), 1U);
        const XmlElement& dict = *root->children[0];
        ASSERT_EQ(dict.name, "dict");
        std::vector<std::string> keys;
        const XmlElement* arguments = nullptr;
        // A dict holds alternating keys and values, hence the step of two. Testing i + 1 keeps the
        // value in range: five pairs make ten children, read at i = 0, 2, 4, 6 and 8.
        for (std::size_t i = 0; i + 1 < dict.children.size(); i += 2) {
            ASSERT_EQ(dict.children[i]->name, "key");
            keys.push_back(dict.children[i]->text);
            if (dict.children[i]->text == "ProgramArguments") {
                arguments = dict.children[i + 1].get();
            }
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"Label", "ProgramArguments", "RunAtLoad",
                                                  "StandardOutPath", "StandardErrorPath"}));
        // Stops here when no ProgramArguments key was found, since the lines below dereference the
        // pointer.
        ASSERT_NE(arguments, nullptr);
        ASSERT_EQ(arguments->name, "array");
        ASSERT_EQ(arguments->children.size(), 1U);
        EXPECT_EQ(arguments->children[0]->name, "string");
        // The reader has already undone the escaping, so equality means the path survived the
        // round trip unchanged.
        EXPECT_EQ(arguments->children[0]->text, path);
    }
}

TEST_F(MacStartup, EnablingTwiceRewritesTheSameFile) {
    const std::string exe = "/Applications/Vostrel.app/Contents/MacOS/Vostrel";
    // Starts from a different path, so the next call has to replace existing contents and not
    // merely create a file.
    ASSERT_TRUE(manage_startup(true, "/old/path").first);
    ASSERT_TRUE(manage_startup(true, exe).first);
    const std::string first = read_file(plist());
    EXPECT_EQ(manage_startup(true, exe), (Result{true, "Added to startup (Launch Agent created)"}));
    EXPECT_EQ(read_file(plist()), first);
    EXPECT_NE(first.find("<string>" + exe + "</string>"), std::string::npos);
    // Nothing but the property list is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(agents())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1U);
}

TEST_F(MacStartup, DisablingCreatesTheFolderAndReportsEveryOutcome) {
    ASSERT_FALSE(std::filesystem::exists(agents()));
    EXPECT_EQ(manage_startup(false, std::nullopt), (Result{true, "Startup not active"}));
    // The folder is created even when there is nothing to disable.
    EXPECT_TRUE(std::filesystem::is_directory(agents()));

    ASSERT_TRUE(manage_startup(true, "/Applications/Vostrel").first);
    EXPECT_EQ(manage_startup(false, std::nullopt), (Result{true, "Removed from startup"}));
    EXPECT_FALSE(std::filesystem::exists(plist()));

    make_undeletable(plist());
    const auto [ok, message] = manage_startup(false, std::nullopt);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.rfind("Failed to remove startup: ", 0), 0U) << message;
}

TEST_F(MacStartup, EnableFailures) {
    EXPECT_EQ(manage_startup(true, std::nullopt), (Result{false, "No executable path provided"}));
    EXPECT_EQ(manage_startup(true, ""), (Result{false, "No executable path provided"}));
    EXPECT_TRUE(std::filesystem::is_directory(agents()));  // created before the check
    EXPECT_FALSE(std::filesystem::exists(plist()));

    // The plist path is now a folder with contents, which can be neither opened for writing nor
    // replaced by a file.
    make_undeletable(plist());
    const auto [ok, message] = manage_startup(true, "/Applications/Vostrel");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.rfind("Failed to create Launch Agent: ", 0), 0U) << message;
    EXPECT_GT(message.size(), std::string("Failed to create Launch Agent: ").size());
}

TEST(MacStartupFolder, AFolderThatCannotBeCreatedIsAFailedPair) {
    TempDir tmp;
    // With a regular file as the home folder, nothing can be created beneath it, whatever the
    // user's rights.
    std::ofstream(tmp.path() / "home") << "a file, not a folder";
    ScopedHost host({.os_type = "Darwin", .home_folder = tmp.path() / "home"});
    auto [ok, message] = manage_startup(true, "/Applications/Vostrel");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.rfind("Failed to create Launch Agent: ", 0), 0U) << message;
    // Structured bindings cannot be declared again under the same names, so std::tie assigns the
    // second result to them. The same folder problem now carries the prefix for removal.
    std::tie(ok, message) = manage_startup(false, std::nullopt);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.rfind("Failed to remove startup: ", 0), 0U) << message;
}

TEST(OtherSystemStartup, UnsupportedWhateverTheArguments) {
    RecordingRunner runner;
    TempDir home;
    ScopedHost host(
        {.os_type = "FreeBSD", .home_folder = home.path(), .process_runner = runner.runner()});
    // Runs all four combinations. The calls without a path also answer "Unsupported OS", so the
    // system is checked before the arguments.
    for (bool enable : {true, false}) {
        for (const std::optional<std::string>& exe :
             {std::optional<std::string>(), std::optional<std::string>("/opt/vostrel")}) {
            EXPECT_EQ(manage_startup(enable, exe), (Result{false, "Unsupported OS"}));
        }
    }
    EXPECT_TRUE(runner.requests.empty());
    // Unlike on a Mac, no folder is left behind in the home folder.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace vostrel::platform

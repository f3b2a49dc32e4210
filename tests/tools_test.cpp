// The command-line tools tell a user why the camera failed: `snapshot` stops at the session's end
// with the target and the reason, `run` names the reason and the script line that started the
// session and says so in its exit status, and refuses what is no script. The options the
// commands share are checked alike, and targets carry credentials or are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/camera/camera.h"
#include "support/loopback_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kToolLimitMs = 30000;  // any tool run here ends well within this
// A reason known at once is told within this (2 s, with room for a loaded machine).
constexpr long kSaidWithinMs = 4000;

struct ToolRun {
    int status = -1;  // exit status; -1 when it did not end within the limit (it is killed)
    std::string out;
    std::string err;
    long elapsed_ms = 0;
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `quorlina ARGS...` with `input` on its standard input.
ToolRun Quorlina(const std::vector<std::string>& args, const std::string& input = "") {
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() /
                         ("quorlina-tools-" + std::to_string(::getpid()) + "-" +
                          std::to_string(++counter));
    fs::create_directories(dir);
    std::ofstream(dir / "in") << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{QUORLINA_BIN_DIR "/quorlina"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ToolRun run;
    const auto t0 = Clock::now();
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed == 0) {
        int status = 0;
        bool ended = false;
        while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
               Clock::now() - t0 < std::chrono::milliseconds(kToolLimitMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
        }
    }
    run.elapsed_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    run.out = ReadAll(dir / "out");
    run.err = ReadAll(dir / "err");
    fs::remove_all(dir);
    return run;
}

std::unique_ptr<camera::Camera> StartCamera(const char* fault, const char* password = "") {
    camera::CameraConfig config;
    config.http_port = 0;
    config.width = 64;
    config.height = 48;
    if (*password != '\0') {
        config.user = "admin";
        config.password = password;
    }
    std::string error;
    if (*fault != '\0') {
        EXPECT_TRUE(config.faults.Add(fault, &error)) << error;
    }
    auto cam = std::make_unique<camera::Camera>(config);
    EXPECT_TRUE(cam->Start(&error)) << error;
    return cam;
}

std::string Where(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Nothing listening, a wrong password, a camera that refuses every stream: snapshot says which
// at once, in one line, and writes no file.
TEST(Tools, SnapshotStopsAtTheEndWithTheTargetAndTheReason) {
    const fs::path out = fs::temp_directory_path() / ("quorlina-tools-" +
                                                      std::to_string(::getpid()) + ".bmp");
    test_support::RefusingPort closed;
    ToolRun run = Quorlina({"snapshot", "http://" + Where(closed.port()), "--out", out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.elapsed_ms, kSaidWithinMs);
    EXPECT_EQ(run.err, Where(closed.port()) + ": connection refused\n");

    auto locked = StartCamera("", "secret");
    run = Quorlina({"snapshot", "http://" + Where(locked->HttpPort()), "--out", out.string(),
                    "--user", "admin", "--password", "wrong"});
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.elapsed_ms, kSaidWithinMs);
    EXPECT_EQ(run.err, Where(locked->HttpPort()) +
                           ": camera refused the credentials: HTTP/1.0 401 Unauthorized\n");

    auto oversize = StartCamera("oversize");
    run = Quorlina({"snapshot", "http://" + Where(oversize->HttpPort()), "--out", out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Where(oversize->HttpPort()) + ": part length 140001 above 140000\n");
    EXPECT_FALSE(fs::exists(out));

    // A working camera still gives its picture.
    auto good = StartCamera("");
    run = Quorlina({"snapshot", "http://" + Where(good->HttpPort()), "--out", out.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(out));
    fs::remove(out);
}

// A script whose camera failed runs to its end, tells why with the line that started the
// session, and exits 3; the same script against a working camera exits 0.
TEST(Tools, RunTellsWhyTheCameraFailedAndSaysSoInItsStatus) {
    auto locked = StartCamera("", "secret");
    const std::string script = "RemoteHost = \"http://" + Where(locked->HttpPort()) +
                               "\"\n# the stream\nPlay()\nwait 1500\nPRINT RemotePort\n";
    ToolRun run = Quorlina({"run", "-", "--user", "admin", "--password", "wrong"}, script);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err,
              "quorlina run: line 3: the session started here ended: camera refused the "
              "credentials: HTTP/1.0 401 Unauthorized\n");
    EXPECT_EQ(run.out, "RemotePort = " + std::to_string(locked->HttpPort()) + "\n");

    run = Quorlina({"run", "-", "--user", "admin", "--password", "secret"}, script);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // A Stop of the script's own is no failure.
    run = Quorlina({"run", "-", "--user", "admin", "--password", "secret"},
                   script + "Stop()\nwait 200\n");
    EXPECT_EQ(run.status, 0) << run.err;

    // Outputs: one refused by the camera, one with no camera to send it to; neither waits long.
    auto refusing = StartCamera("refuse-outputs");
    run = Quorlina({"run", "-"}, "RemoteHost = \"http://" + Where(refusing->HttpPort()) +
                                     "\"\nIOOut1 = 1\n");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "quorlina run: command failed: camera refused the command: HTTP/1.0 500\n");
    run = Quorlina({"run", "-"}, "IOOut1 = 1\n");
    EXPECT_EQ(run.status, 3);
    EXPECT_LT(run.elapsed_ms, kSaidWithinMs);
    EXPECT_EQ(run.err,
              "quorlina run: command failed: not sent: no camera: RemoteHost has not been set\n");
}

// What is no script, or no statement, is refused with a word on what was meant.
TEST(Tools, RunRefusesWhatIsNoScript) {
    ToolRun run = Quorlina({"run", fs::temp_directory_path().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quorlina run: " + fs::temp_directory_path().string() +
                           ": is a directory, not a script\n");

    run = Quorlina({"run", "/nonexistent/script.txt"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("/nonexistent/script.txt"), std::string::npos) << run.err;

    struct Row {
        const char* script;
        const char* error;
    };
    const Row rows[] = {
        {"play\n", "quorlina run: line 1: \"play\" is a method: did you mean Play()?\n"},
        {"\nFrameRate\n", "quorlina run: line 2: \"FrameRate\" is a property: did you mean print "
                          "FrameRate?\n"},
        {"Playback\n", "quorlina run: line 1: cannot read \"Playback\"\n"},
        {"Print\n", "quorlina run: line 1: print needs at least one property name\n"},
        {"WAIT -1\n", "quorlina run: line 1: wait needs a non-negative number of milliseconds\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        run = Quorlina({"run", "-"}, row.script);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.error);
    }
}

// An option several commands share is checked alike in each, before anything starts, with one
// plain line and status 2.
TEST(Tools, SharedOptionsAreCheckedAlikeEverywhere) {
    const std::string bmp = (fs::temp_directory_path() / "quorlina-tools-never.bmp").string();
    const std::vector<std::vector<std::string>> commands = {
        {"snapshot", "http://127.0.0.1:1", "--out", bmp},
        {"present", QUORLINA_SOURCE_DIR "/README.md", bmp},
        {"view", "http://127.0.0.1:1"},
    };
    struct Row {
        std::vector<std::string> option;
        const char* message;
    };
    const Row rows[] = {
        {{"--zoom", "0"}, "--zoom: expected a whole number from 1 to 8, got \"0\""},
        {{"--zoom", "-3"}, "--zoom: expected a whole number from 1 to 8, got \"-3\""},
        {{"--zoom", "100"}, "--zoom: expected a whole number from 1 to 8, got \"100\""},
        {{"--depth", "7"}, "--depth: expected 32, 8 or 4, got \"7\""},
        {{"--preview", "0x5"}, "--preview: expected WxH with sides 1.."},
    };
    for (const auto& command : commands) {
        for (const Row& row : rows) {
            std::vector<std::string> args = command;
            args.insert(args.end(), row.option.begin(), row.option.end());
            SCOPED_TRACE(command[0] + " " + row.option[0] + " " + row.option[1]);
            const ToolRun run = Quorlina(args);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err.rfind("quorlina " + command[0] + ": " + row.message, 0), 0u)
                << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(bmp));

    // Credentials longer than the control sends would fail the login without a word. The
    // refusal never repeats a password.
    ToolRun run = Quorlina({"run", "-", "--password", "longsecret"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.find("longsecret"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("at most 8 characters"), std::string::npos) << run.err;
    run = Quorlina({"snapshot", "http://admin:longsecret@127.0.0.1:1", "--out", bmp});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quorlina snapshot: the password in the target has 10 characters; the "
                       "control sends at most 8\n");

    run = Quorlina({"camera", "--login", "bogus", "--http", "0"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quorlina camera: --login: expected none, none-short, challenge or "
                       "serial, got \"bogus\"\n");
    run = Quorlina({"snapshot", "http://127.0.0.1:1", "--out", bmp, "--timeout", "-1"});
    EXPECT_EQ(run.err, "quorlina snapshot: --timeout: expected seconds from 0.1 to 3600, got "
                       "\"-1\"\n");
    run = Quorlina({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("quorlina ", 0), 0u) << run.out;
}

// Targets: credentials in the target reach the camera and no message; schemes the control does
// not speak are refused at once.
TEST(Tools, TargetsCarryCredentialsAndOtherSchemesAreRefused) {
    const std::string bmp = (fs::temp_directory_path() / ("quorlina-tools-target-" +
                                                          std::to_string(::getpid()) + ".bmp"))
                                .string();
    auto locked = StartCamera("", "secret");
    ToolRun run = Quorlina(
        {"snapshot", "http://admin:secret@" + Where(locked->HttpPort()), "--out", bmp});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("secret"), std::string::npos) << run.out;
    run = Quorlina({"snapshot", "http://admin:wrong@" + Where(locked->HttpPort()), "--out", bmp});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Where(locked->HttpPort()) +
                           ": camera refused the credentials: HTTP/1.0 401 Unauthorized\n");
    fs::remove(bmp);

    for (const char* scheme : {"https://", "rtsp://", "HTTPS://"}) {
        SCOPED_TRACE(scheme);
        run = Quorlina({"snapshot", std::string(scheme) + Where(locked->HttpPort()), "--out", bmp});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string("quorlina snapshot: \"") + scheme +
                               "\" is not spoken by the control: give http://host:port (a "
                               "Motion-JPEG camera) or host:port (its native protocol)\n");
    }
}

// Written pictures take the format of their extension, "-" is standard output for them and
// standard input for frames read; a missing input reads the same in every command.
TEST(Tools, FilesFollowTheirExtensionAndDashIsTheStandardStream) {
    const fs::path dir = fs::temp_directory_path() / ("quorlina-tools-files-" +
                                                      std::to_string(::getpid()));
    fs::create_directories(dir);
    auto cam = StartCamera("");
    const std::string target = "http://" + Where(cam->HttpPort());
    ToolRun run = Quorlina({"snapshot", target, "--out", (dir / "a.PNG").string(), "--jpeg",
                            (dir / "frame.jpg").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadAll(dir / "a.PNG").substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::string frame = ReadAll(dir / "frame.jpg");
    ASSERT_GT(frame.size(), 2u);
    EXPECT_EQ(frame.substr(0, 2), "\xFF\xD8");
    run = Quorlina({"snapshot", target, "--out", (dir / "a.jpg").string()});
    EXPECT_EQ(ReadAll(dir / "a.jpg").substr(0, 2), "\xFF\xD8");

    // The frame through standard input, the picture through standard output.
    run = Quorlina({"present", "-", "-"}, frame);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 2), "BM");
    run = Quorlina({"info", "-"}, frame);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("width:          64"), std::string::npos) << run.out;
    run = Quorlina({"decode", "-", "-"}, frame);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 2), "BM");

    // An extension no format has is refused before the camera is asked.
    run = Quorlina({"snapshot", target, "--out", (dir / "a.gif").string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quorlina snapshot: " + (dir / "a.gif").string() +
                           ": the picture format follows the extension: .bmp, .png or .jpg (not "
                           ".gif)\n");
    // A folder that is not there is named as the user wrote it, not as a temporary file.
    run = Quorlina({"snapshot", target, "--out", "/nonexistent/x.bmp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorlina snapshot: /nonexistent/x.bmp: No such file or directory\n");

    const std::string missing = (dir / "missing.jpg").string();
    const std::vector<std::vector<std::string>> readers = {
        {"info", missing}, {"decode", missing, "o.bmp"}, {"present", missing, "o.bmp"},
        {"run", missing}};
    for (const auto& args : readers) {
        SCOPED_TRACE(args[0]);
        run = Quorlina(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "quorlina " + args[0] + ": " + missing + ": No such file or directory\n");
    }
    fs::remove_all(dir);
}

// The registry file: an empty name is refused, and unregistering where nothing was registered
// says so and makes nothing.
TEST(Tools, RegistryFileNamesAreCheckedAndUnregisterMakesNothing) {
    ToolRun run = Quorlina({"register", "--registry", ""});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quorlina register: --registry: expected a file name, got \"\"\n");
    const fs::path dir = fs::temp_directory_path() / ("quorlina-tools-registry-" +
                                                      std::to_string(::getpid()));
    const fs::path file = dir / "sub" / "registry.txt";
    run = Quorlina({"unregister", "--registry", file.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "nothing was registered in " + file.string() + " (no such file)\n");
    EXPECT_FALSE(fs::exists(dir));
}

// Only the viewer loads SDL2, when it opens its window: another command starts without it, and
// a viewer that cannot load it says so by the library's name instead of failing to start.
TEST(Tools, OnlyTheViewerLoadsSdlAndSaysWhenItCannot) {
    ::setenv("LD_DEBUG", "libs", 1);
    ToolRun run = Quorlina({"decode", "--help"});
    ::unsetenv("LD_DEBUG");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("libstdc++"), std::string::npos) << "the loader said nothing";
    EXPECT_EQ(run.err.find("libSDL2"), std::string::npos);

    const fs::path dir = fs::temp_directory_path() / ("quorlina-tools-sdl-" +
                                                      std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "libSDL2-2.0.so.0") << "not a library";
    ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    ::setenv("DISPLAY", ":4242", 1);
    run = Quorlina({"view", "127.0.0.1:9"});
    ::unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("quorlina view: the viewer needs SDL2 (libSDL2-2.0.so.0), which could "
                           "not be loaded: "),
              std::string::npos)
        << run.err;
    fs::remove_all(dir);
}

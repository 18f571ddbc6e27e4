#include "engine/drive_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/log.h"

namespace {

namespace fs = std::filesystem;
namespace engine = vostrel::engine;
namespace log = vostrel::log;
using engine::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Volume {
    std::string path;
    std::string label;
};

// Runs the watcher against scripted volumes. Every call the loop makes, every status and
// every log line lands in one timeline, in order.
struct Harness {
    fs::path dir;
    std::unique_ptr<engine::SettingsManager> settings;
    engine::StopEvent stop;
    engine::StopEvent interrupt;
    // Mounted volumes per poll; after the last scripted poll the stop event is set.
    std::vector<std::vector<Volume>> polls;
    // Counts the polls begun, including the unscripted one that ends the run: a script of two
    // polls played to its end leaves 3.
    std::size_t poll_count = 0;
    std::map<std::string, engine::CopyResult> results;  // by destination
    std::function<void(const std::string& dest)> on_copy;
    std::function<void(const std::string& label, const std::string& status)> on_status;
    std::function<void()> on_detected;
    std::function<void(std::size_t poll)> on_poll;
    bool eject_ok = true;
    std::vector<std::string> timeline;
    // Handle by which the destructor takes the log sink away again.
    int sink = 0;

    Harness() {
        // The process id keeps test processes running side by side apart, and the counter does the
        // same for several harnesses in one process.
        dir = fs::temp_directory_path() /
              ("watcher_test_" + std::to_string(::getpid()) + "_" + std::to_string(next_id()));
        fs::create_directories(dir);
        settings = std::make_unique<engine::SettingsManager>(dir / "settings.json", "Linux", dir);
        // Off unless a test turns it on, so ejects appear only where they are the subject.
        settings->set("auto_eject", false);
        // Added last, so whatever the set-up logs stays out of the timeline. The sink holds a
        // pointer to this object, so a harness must not be copied or moved.
        sink = log::add_sink([this](const log::Record& r) {
            timeline.push_back(std::string(log::level_name(r.level)) + " " + r.message);
        });
    }
    // The sink goes first, since a log line arriving after the members are gone would write into a
    // dead timeline. With the error code, a failed clean-up does not throw out of the destructor.
    ~Harness() {
        log::remove_sink(sink);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static int next_id() {
        static int n = 0;
        return ++n;
    }

    // Reads the whole table, changes one label and stores the table again, so cards registered
    // earlier remain and a repeated label gets new destinations. Hooks may call it while the loop
    // runs.
    void register_card(const std::string& label, Json dests) {
        Json table = settings->get("target_drives", Json::object());
        table[label] = std::move(dests);
        settings->set("target_drives", table);
    }

    engine::WatcherDeps deps() {
        engine::WatcherDeps d;
        // No pauses, so a script runs as fast as the loop turns, also after an error.
        d.poll_wait = std::chrono::nanoseconds(0);
        d.error_wait = std::chrono::nanoseconds(0);
        d.get_connected_drives = [this](const Json& table) {
            std::vector<vostrel::platform::DetectedDrive> out;
            // Counted before the hook runs, so a poll that throws is used up and the next call
            // takes the next entry of the script.
            const std::size_t poll = poll_count++;
            timeline.push_back("poll");
            if (on_poll) {
                on_poll(poll);
            }
            // Past the end of the script the loop gets no drives and is told to stop.
            // run_console() does not pass this event on, so a console test has to set the
            // interrupt itself or the loop goes on.
            if (poll >= polls.size()) {
                stop.set();
                return out;
            }
            for (const auto& v : polls[poll]) {
                // Only volumes whose label is in the table handed over by the loop are reported. A
                // card registered during a run is therefore found once the loop passes a table
                // that holds it.
                if (table.contains(v.label)) {
                    out.push_back({v.path, v.label, table[v.label]});
                }
            }
            return out;
        };
        d.copy_files = [this](engine::SettingsManager&, const std::string& source,
                              const std::string& label, const std::string& dest) {
            // Written before the hook, so a copy that throws still shows in the timeline.
            timeline.push_back("copy " + source + " " + label + " " + dest);
            if (on_copy) {
                on_copy(dest);
            }
            // A destination without a scripted result counts as one file copied and verified,
            // which is where "Completed 1 PASSED" comes from in the tests that set no results.
            auto it = results.find(dest);
            return it != results.end() ? it->second
                                       : engine::CopyResult{1, "1/1 Files Verified (SHA256)"};
        };
        d.eject_drive = [this](const std::string& path) {
            timeline.push_back("eject " + path);
            return eject_ok;
        };
        return d;
    }

    engine::StatusCallback status_callback() {
        return [this](const std::string& label, const std::string& status,
                      std::optional<std::int64_t> files, std::optional<std::string> verification) {
            // Count and summary are added only when given, so Connected stays bare while a
            // completion reads "status CARD_A Completed 5 PASSED".
            std::string e = "status " + label + " " + status;
            if (files) {
                e += " " + std::to_string(*files);
            }
            if (verification) {
                e += " " + *verification;
            }
            // The entry comes before the hook, so a callback that throws has still left its status
            // behind.
            timeline.push_back(e);
            if (on_status) {
                on_status(label, status);
            }
        };
    }

    // The window's way: stop event and both callbacks.
    void run() {
        engine::main(
            *settings, &stop,
            [this] {
                timeline.push_back("detected");
                if (on_detected) {
                    on_detected();
                }
            },
            status_callback(), deps());
    }

    // The console's way: no stop event, no callbacks, the keyboard interrupt.
    void run_console() {
        // Without callbacks the timeline holds no "detected" or "status" entries, only log lines,
        // polls, copies and ejects.
        auto d = deps();
        d.interrupt = &interrupt;
        engine::main(*settings, nullptr, nullptr, nullptr, d);
    }

    // Compares the start of each entry and keeps their order. "eject" finds the calls but not the
    // log line "INFO Auto-Eject", and "status CARD_A Completed" leaves out the card's other
    // states.
    std::vector<std::string> only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : timeline) {
            if (e.starts_with(prefix)) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Compares whole entries, unlike only(), so a longer entry with the same beginning is not
    // counted.
    long count(const std::string& entry) const {
        return std::count(timeline.begin(), timeline.end(), entry);
    }
};

TEST(DriveWatcher, TwoDestinationsReportInOrderWithTheSum) {
    Harness h;
    h.register_card("CARD_A", Json::array({"D1", "D2"}));
    h.results["D1"] = {2, "2/2 Files Verified (SHA256)"};
    h.results["D2"] = {3, "3/3 Files Verified (SHA256)"};
    h.polls = {{{"E:", "CARD_A"}}};
    h.run();

    // The full order for one card: a Copying before each destination, then a single completion
    // with 2 + 3 = 5 files. The second poll is the unscripted one that ends the run.
    EXPECT_THAT(h.timeline, ElementsAre("INFO Vostrel started. Waiting for drives...",
                                        "INFO Monitoring for labels: ['CARD_A']", "poll",
                                        "INFO Drive detected: E: [CARD_A]", "detected",
                                        "status CARD_A Connected", "status CARD_A Copying",
                                        "copy E: CARD_A D1", "status CARD_A Copying",
                                        "copy E: CARD_A D2", "status CARD_A Completed 5 PASSED",
                                        "poll", "INFO Vostrel stopped by user."));
}

TEST(DriveWatcher, MonitoringLineListsTheLabelsInTableOrder) {
    EXPECT_EQ(engine::format_label_list(Json::object()), "[]");
    // The labels keep the order of the JSON text and are not sorted, so CARD_B stays in front.
    EXPECT_EQ(engine::format_label_list(Json::parse(R"({"CARD_B": [], "CARD_A": ["x"]})")),
              "['CARD_B', 'CARD_A']");

    Harness h;
    h.register_card("CARD_A", Json::array());
    h.register_card("CARD_B", Json::array());
    // Set before the loop begins, so the opening lines are logged and the run ends without a poll.
    h.stop.set();
    h.run();
    EXPECT_THAT(h.timeline, ElementsAre("INFO Vostrel started. Waiting for drives...",
                                        "INFO Monitoring for labels: ['CARD_A', 'CARD_B']",
                                        "INFO Vostrel stopped by user."));
}

TEST(DriveWatcher, VerificationTextsFoldIntoTheSummary) {
    const std::string ok = "3/3 Files Verified (SHA256)";
    const std::string skipped = "SKIPPED (Disabled in Settings)";
    const std::string failed = "FAILED (1 errors during verification)";
    struct Case {
        std::vector<std::string> texts;
        std::string summary;
    };
    // A failure anywhere outweighs a skip, and a skip outweighs a pass, whichever destination
    // comes first. FAILED and SKIPPED may be followed by details in brackets, and 0/0 files still
    // count as passed.
    const std::vector<Case> cases = {
        {{ok, skipped}, "SKIPPED"},
        {{skipped, ok}, "SKIPPED"},
        {{skipped}, "SKIPPED"},
        {{ok, "0/0 Files Verified (SHA256)"}, "PASSED"},
        {{ok, failed}, "FAILED"},
        {{failed, ok}, "FAILED"},
        {{failed, skipped}, "FAILED"},
        {{skipped, failed}, "FAILED"},
        {{"Failed", ok}, "FAILED"},
        {{ok, "Failed"}, "FAILED"},
        {{skipped, "Failed"}, "FAILED"},
        {{ok, "FAILED (298 files not copied)"}, "FAILED"},
        {{ok, "SKIPPED (2 files skipped, name taken)"}, "SKIPPED"},
        {{"SKIPPED (2 files skipped, name taken)", "FAILED (1 files failed)"}, "FAILED"},
        // Only the exact word marks a job that could not start.
        {{"Failed to start"}, "PASSED"},
        {{"failed"}, "PASSED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.texts));
        Harness h;
        Json dests = Json::array();
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            const std::string d = "D" + std::to_string(i);
            dests.push_back(d);
            // "Failed" goes with 0 files and any other text with 3, so {ok, "Failed"} must report
            // a sum of 3 beside FAILED.
            h.results[d] = {c.texts[i] == "Failed" ? 0 : 3, c.texts[i]};
        }
        h.register_card("CARD_A", dests);
        h.polls = {{{"E:", "CARD_A"}}};
        h.run();
        std::int64_t sum = 0;
        for (const auto& [_, r] : h.results) {
            sum += r.files_copied;
        }
        EXPECT_THAT(
            h.only("status CARD_A Completed"),
            ElementsAre("status CARD_A Completed " + std::to_string(sum) + " " + c.summary));
    }
}

// With no destination there is nothing to copy and nothing missing: no Copying status, a
// completion with 0 files, and the eject follows.
TEST(DriveWatcher, EmptyDestinationListCompletesAndIsEjected) {
    Harness h;
    h.settings->set("auto_eject", true);
    h.register_card("CARD_A", Json::array());
    h.polls = {{{"E:", "CARD_A"}}};
    h.run();
    EXPECT_THAT(h.only("status"),
                ElementsAre("status CARD_A Connected", "status CARD_A Completed 0 PASSED"));
    EXPECT_TRUE(h.only("copy").empty());
    EXPECT_THAT(h.only("INFO Auto-Eject"),
                ElementsAre("INFO Auto-Eject is enabled. Attempting to eject CARD_A..."));
    EXPECT_THAT(h.only("eject"), ElementsAre("eject E:"));
}

// A card is ejected only when every destination holds every file: passed, or copied
// without verification and nothing left out. Otherwise it stays mounted with a warning that
// counts the files one destination lacks at most.
TEST(DriveWatcher, EjectsOnlyACardWhoseFilesAreAllStored) {
    struct Case {
        const char* name;
        std::vector<engine::CopyResult> results;  // per destination
        const char* warning;                      // empty: ejected
    };
    // The third value of a result is the number of files that destination lacks. These two leave
    // it out, and cards with only such results are ejected.
    const engine::CopyResult ok{3, "3/3 Files Verified (SHA256)"};
    const engine::CopyResult unverified{3, "SKIPPED (Disabled in Settings)"};
    // With several destinations the largest number is named, not the sum: 5 and 9 give 9. Both
    // "unverified" and "name_taken" begin with SKIPPED, yet only the first is ejected, so the text
    // alone does not decide.
    const std::vector<Case> cases = {
        {"passed", {ok, ok}, ""},
        {"unverified", {unverified, ok}, ""},
        {"all_failed", {{0, "FAILED (40 files failed)", 40}}, "40"},
        {"one_destination_failed", {ok, {1, "FAILED (1 errors during verification)", 1}}, "1"},
        {"name_taken", {{1, "SKIPPED (2 files skipped, name taken)", 2}}, "2"},
        {"stopped", {{2, "FAILED (298 files not copied)", 298}, ok}, "298"},
        {"could_not_start", {ok, {0, "Failed", 7}}, "7"},
        {"most_of_two",
         {{0, "FAILED (5 files failed)", 5}, {0, "FAILED (9 files failed)", 9}},
         "9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.settings->set("auto_eject", true);
        Json dests = Json::array();
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            dests.push_back("D" + std::to_string(i));
            h.results[dests.back()] = c.results[i];
        }
        h.register_card("CARD_A", dests);
        const Volume a{"E:", "CARD_A"};
        // The card is mounted in two polls, so a card left in after a warning would show up a
        // second time if it were not marked as handled.
        h.polls = {{a}, {a}};
        h.run();
        EXPECT_EQ(h.count("status CARD_A Error"), 0);
        if (std::string(c.warning).empty()) {
            EXPECT_THAT(h.only("eject"), ElementsAre("eject E:"));
            EXPECT_TRUE(h.only("WARNING").empty());
        } else {
            EXPECT_TRUE(h.only("eject").empty());
            EXPECT_TRUE(h.only("INFO Auto-Eject").empty());
            EXPECT_THAT(h.only("WARNING"),
                        ElementsAre(std::string("WARNING Not ejecting CARD_A: ") + c.warning +
                                    " files are not backed up."));
        }
        EXPECT_EQ(h.count("INFO Drive detected: E: [CARD_A]"), 1);  // handled once
    }
}

// The real job on a destination that takes no file: every file fails, the card stays in.
TEST(DriveWatcher, CardWhoseFilesAllFailedStaysMounted) {
    Harness h;
    h.settings->set("auto_eject", true);
    h.settings->set("generate_report", false);
    const fs::path card = h.dir / "card";
    for (int i = 0; i < 4; ++i) {
        fs::create_directories(card / "DCIM");
        std::ofstream(card / "DCIM" / ("IMG_" + std::to_string(i) + ".JPG")) << "photo " << i;
    }
    h.register_card("CARD_A", Json::array({(h.dir / "backup").string()}));
    h.polls = {{{card.string(), "CARD_A"}}};
    engine::WatcherDeps d = h.deps();
    // With an empty function here the loop runs the real job, which takes its hooks from
    // copy_options.
    d.copy_files = nullptr;
    d.copy_options.before_write = [](const fs::path&, std::uint64_t, std::span<char>) {
        // EROFS is the error of a read-only file system. Thrown before each write, it fails all
        // four files, while the job still ends with a completion of 0 files instead of an Error
        // status.
        throw std::system_error(EROFS, std::generic_category(), "write");
    };
    engine::main(*h.settings, &h.stop, nullptr, h.status_callback(), d);
    EXPECT_THAT(h.only("status CARD_A Completed"), ElementsAre("status CARD_A Completed 0 FAILED"));
    EXPECT_TRUE(h.only("eject").empty());
    EXPECT_THAT(h.only("WARNING"),
                ElementsAre("WARNING Not ejecting CARD_A: 4 files are not backed up."));
}

// The real job with three destinations: every "Copying" before the first byte is read, one
// completion with the files summed, the eject once all are stored.
TEST(DriveWatcher, SeveralDestinationsShareOneJob) {
    Harness h;
    h.settings->set("auto_eject", true);
    h.settings->set("generate_report", false);
    const fs::path card = h.dir / "card";
    fs::create_directories(card / "DCIM");
    for (int i = 0; i < 3; ++i) {
        std::ofstream(card / "DCIM" / ("IMG_" + std::to_string(i) + ".JPG")) << "photo " << i;
    }
    h.register_card("CARD_A", Json::array({(h.dir / "b1").string(), (h.dir / "b2").string(),
                                           (h.dir / "b3").string()}));
    h.polls = {{{card.string(), "CARD_A"}}};
    engine::WatcherDeps d = h.deps();
    d.copy_files = nullptr;
    // Minus one means that nothing has been read yet. Only the first call of the hook records a
    // count, and a 3 there shows that all three statuses came before any data.
    long copying_at_first_read = -1;
    d.copy_options.after_read = [&](const fs::path&, std::uint64_t, std::span<const char>) {
        if (copying_at_first_read < 0) {
            copying_at_first_read = h.count("status CARD_A Copying");
        }
    };
    engine::main(*h.settings, &h.stop, nullptr, h.status_callback(), d);
    EXPECT_EQ(copying_at_first_read, 3);
    // Three photos in three destinations make the 9 files of the one completion.
    EXPECT_THAT(h.only("status"), ElementsAre("status CARD_A Connected", "status CARD_A Copying",
                                              "status CARD_A Copying", "status CARD_A Copying",
                                              "status CARD_A Completed 9 PASSED"));
    EXPECT_THAT(h.only("eject"), ElementsAre("eject " + card.string()));
    for (const char* b : {"b1", "b2", "b3"}) {
        int photos = 0;
        // Looks at the extension, so other files below a destination would not disturb the count.
        for (const auto& e : fs::recursive_directory_iterator(h.dir / b)) {
            photos += e.path().extension() == ".JPG" ? 1 : 0;
        }
        EXPECT_EQ(photos, 3) << b;
    }
}

// A card that went away during a destination's job ends the card: no further destination,
// no completion, no eject.
TEST(DriveWatcher, RemovedCardReportsErrorAndStartsNoFurtherDestination) {
    Harness h;
    h.settings->set("auto_eject", true);
    h.register_card("CARD_A", Json::array({"D1", "D2"}));
    engine::CopyResult removed{2, "FAILED (298 files not copied)", 298};
    // This flag sets the result apart from the "stopped" case above, which has the same text and
    // number but goes on to its second destination and a completion.
    removed.card_removed = true;
    h.results["D1"] = removed;
    const Volume a{"E:", "CARD_A"};
    h.polls = {{a}, {}};
    h.run();
    EXPECT_THAT(h.only("status"), ElementsAre("status CARD_A Connected", "status CARD_A Copying",
                                              "status CARD_A Error"));
    EXPECT_THAT(h.only("copy"), ElementsAre("copy E: CARD_A D1"));
    EXPECT_TRUE(h.only("eject").empty());
    EXPECT_TRUE(h.only("ERROR").empty());  // the job has told it
}

TEST(DriveWatcher, SingleDestinationTextCountsAsAList) {
    Harness h;
    // Plain text in place of the usual array must lead to one copy, not to one for each character.
    h.register_card("CARD_A", "D1");
    h.polls = {{{"/Volumes/CARD_A", "CARD_A"}}};
    h.run();
    EXPECT_THAT(h.only("copy"), ElementsAre("copy /Volumes/CARD_A CARD_A D1"));
    EXPECT_THAT(h.only("status CARD_A Completed"), ElementsAre("status CARD_A Completed 1 PASSED"));
}

TEST(DriveWatcher, HandledCardWaitsForRemovalBeforeItIsHandledAgain) {
    Harness h;
    h.register_card("CARD_A", Json::array({"D1"}));
    const Volume a{"E:", "CARD_A"};
    // Copies are expected at polls 0 and 4. Polls 1 and 2 still see the card handled at 0, poll 3
    // finds it gone and so makes it new again, and poll 5 sees the one handled at 4.
    h.polls = {{a}, {a}, {a}, {}, {a}, {a}};
    std::vector<std::size_t> copied_at;  // 0-based poll of each copy
    // The count has already moved past the poll in progress, hence the minus one.
    h.on_copy = [&](const std::string&) { copied_at.push_back(h.poll_count - 1); };
    h.run();
    EXPECT_THAT(copied_at, ElementsAre(0u, 4u));
    EXPECT_EQ(h.count("INFO Drive detected: E: [CARD_A]"), 2);
}

TEST(DriveWatcher, FailureBeforeCompletionIsRetriedAtTheNextPoll) {
    Harness h;
    h.register_card("CARD_A", Json::array({"D1"}));
    const Volume a{"E:", "CARD_A"};
    h.polls = {{a}, {a}, {a}};
    int calls = 0;
    h.on_copy = [&](const std::string&) {
        // Only the first call fails. Without a completion the card is not marked as handled, so
        // poll 1 starts over with Connected and completes, and poll 2 adds nothing.
        if (++calls == 1) {
            throw std::runtime_error("No space left on device");
        }
    };
    h.run();
    EXPECT_THAT(h.only("INFO Drive detected"), ElementsAre("INFO Drive detected: E: [CARD_A]",
                                                           "INFO Drive detected: E: [CARD_A]"));
    EXPECT_THAT(h.only("status"),
                ElementsAre("status CARD_A Connected", "status CARD_A Copying",
                            "status CARD_A Error", "status CARD_A Connected",
                            "status CARD_A Copying", "status CARD_A Completed 1 PASSED"));
    EXPECT_THAT(h.only("ERROR"),
                ElementsAre("ERROR Error processing drive CARD_A: No space left on device"));
}

TEST(DriveWatcher, StopDuringAJobEndsTheLoopAfterThePollsCards) {
    Harness h;
    h.settings->set("auto_eject", true);
    h.register_card("CARD_A", Json::array({"D1", "D2"}));
    h.register_card("CARD_B", Json::array({"D3"}));
    const std::vector<Volume> both = {{"E:", "CARD_A"}, {"F:", "CARD_B"}};
    h.polls = {both, both};
    h.on_copy = [&](const std::string& dest) {
        // The event is set during the very first copy, yet D2, CARD_B and both ejects still
        // follow, because the loop heeds it only after the cards of the poll. The second scripted
        // poll is not made.
        if (dest == "D1") {
            h.stop.set();
        }
    };
    h.run();
    EXPECT_EQ(h.poll_count, 1u);
    EXPECT_THAT(h.only("copy"),
                ElementsAre("copy E: CARD_A D1", "copy E: CARD_A D2", "copy F: CARD_B D3"));
    EXPECT_THAT(h.only("eject"), ElementsAre("eject E:", "eject F:"));
    EXPECT_EQ(h.count("INFO Vostrel stopped by user."), 1);
    EXPECT_EQ(h.timeline.back(), "INFO Vostrel stopped by user.");
}

TEST(DriveWatcher, EjectFailureReportsErrorAfterCompleted) {
    Harness h;
    h.settings->set("auto_eject", true);
    // The files are stored, so Completed is reported first; the Error after it concerns the eject
    // alone.
    h.eject_ok = false;
    h.register_card("CARD_A", Json::array({"D1"}));
    const Volume a{"E:", "CARD_A"};
    h.polls = {{a}, {a}};
    h.run();
    EXPECT_THAT(h.only("status"),
                ElementsAre("status CARD_A Connected", "status CARD_A Copying",
                            "status CARD_A Completed 1 PASSED", "status CARD_A Error"));
    EXPECT_THAT(h.only("ERROR"), ElementsAre("ERROR Failed to eject CARD_A."));
    // The card stays handled while it is still mounted.
    EXPECT_EQ(h.count("INFO Drive detected: E: [CARD_A]"), 1);
}

TEST(DriveWatcher, LabelAddedWhileRunningIsWatchedFromTheNextPoll) {
    Harness h;
    h.register_card("CARD_A", Json::array({"D1"}));
    const std::vector<Volume> both = {{"E:", "CARD_A"}, {"F:", "CARD_B"}};
    h.polls = {both, both};
    // CARD_B is mounted from the start but registered while poll 0 is being worked through, so
    // poll 1 is the first to find it. The monitoring line is not logged again for the new label.
    h.on_status = [&](const std::string& label, const std::string& status) {
        if (label == "CARD_A" && status == "Completed") {
            h.register_card("CARD_B", Json::array({"D2"}));
        }
    };
    h.run();
    EXPECT_THAT(h.only("INFO Monitoring"), ElementsAre("INFO Monitoring for labels: ['CARD_A']"));
    EXPECT_THAT(h.only("INFO Drive detected"), ElementsAre("INFO Drive detected: E: [CARD_A]",
                                                           "INFO Drive detected: F: [CARD_B]"));
    EXPECT_THAT(h.only("copy"), ElementsAre("copy E: CARD_A D1", "copy F: CARD_B D2"));
    EXPECT_EQ(h.only("copy F:").size(), 1u);
}

TEST(DriveWatcher, FailingStatusCallbackIsCaughtByTheCardGuard) {
    Harness h;
    h.register_card("CARD_A", Json::array({"D1"}));
    h.register_card("CARD_B", Json::array({"D2"}));
    h.polls = {{{"E:", "CARD_A"}, {"F:", "CARD_B"}}};
    // The throw comes before the copy, so CARD_A has no copy and ends in Error, while CARD_B is
    // handled in the same poll. The hook lets the Error status pass, so the report of the failure
    // itself gets through.
    h.on_status = [](const std::string& label, const std::string& status) {
        if (label == "CARD_A" && status == "Copying") {
            throw std::runtime_error("window gone");
        }
    };
    h.run();
    EXPECT_THAT(h.only("ERROR"), ElementsAre("ERROR Error processing drive CARD_A: window gone"));
    EXPECT_THAT(h.only("status"),
                ElementsAre("status CARD_A Connected", "status CARD_A Copying",
                            "status CARD_A Error", "status CARD_B Connected",
                            "status CARD_B Copying", "status CARD_B Completed 1 PASSED"));
}

TEST(DriveWatcher, FailuresOutsideACardAreCaughtByTheLoopGuard) {
    Harness h;
    h.register_card("CARD_A", Json::array({"D1"}));
    h.register_card("CARD_B", Json::array({"D2"}));
    const std::vector<Volume> both = {{"E:", "CARD_A"}, {"F:", "CARD_B"}};
    h.polls = {both, both, both};
    // Two failures outside a single card's work: poll 0 breaks in the search for drives, and poll
    // 1 in the detected callback, after CARD_A's log line. Poll 2 then handles both cards, with
    // the second and third calls of that callback.
    h.on_poll = [](std::size_t poll) {
        if (poll == 0) {
            throw std::runtime_error("[Errno 5] Input/output error: '/Volumes'");
        }
    };
    int detections = 0;
    h.on_detected = [&] {
        if (++detections == 1) {
            throw std::runtime_error("detected failed");
        }
    };
    h.run();
    EXPECT_THAT(h.only("ERROR"),
                ElementsAre("ERROR Unexpected error: [Errno 5] Input/output error: '/Volumes'",
                            "ERROR Unexpected error: detected failed"));
    // The poll broken off at CARD_A leaves CARD_B for the next one.
    EXPECT_THAT(h.only("copy"), ElementsAre("copy E: CARD_A D1", "copy F: CARD_B D2"));
    EXPECT_THAT(h.only("INFO Drive detected"),
                ElementsAre("INFO Drive detected: E: [CARD_A]", "INFO Drive detected: E: [CARD_A]",
                            "INFO Drive detected: F: [CARD_B]"));
}

TEST(DriveWatcher, StopDuringTheErrorPauseEndsWithoutAFurtherLine) {
    Harness h;
    // The event is set before the throw, so the loop notices it in the pause after the error.
    // There it leaves without the "stopped by user" line of an ordinary stop.
    h.on_poll = [&](std::size_t) {
        h.stop.set();
        throw std::runtime_error("discovery failed");
    };
    h.run();
    EXPECT_EQ(h.poll_count, 1u);
    EXPECT_EQ(h.timeline.back(), "ERROR Unexpected error: discovery failed");
}

TEST(DriveWatcher, ConsoleInterruptEndsAfterTheCardInHand) {
    Harness h;
    h.settings->set("auto_eject", true);
    h.register_card("CARD_A", Json::array({"D1", "D2"}));
    h.register_card("CARD_B", Json::array({"D3"}));
    h.polls = {{{"E:", "CARD_A"}, {"F:", "CARD_B"}}};
    // Unlike the stop event, the interrupt leaves CARD_B of the same poll untouched. CARD_A still
    // gets its second destination and its eject, so no card is left half done.
    h.on_copy = [&](const std::string& dest) {
        if (dest == "D1") {
            h.interrupt.set();
        }
    };
    h.run_console();
    EXPECT_THAT(h.timeline, ElementsAre("INFO Vostrel started. Waiting for drives...",
                                        "INFO Monitoring for labels: ['CARD_A', 'CARD_B']", "poll",
                                        "INFO Drive detected: E: [CARD_A]", "copy E: CARD_A D1",
                                        "copy E: CARD_A D2",
                                        "INFO Auto-Eject is enabled. Attempting to eject CARD_A...",
                                        "eject E:", "INFO Stopping Vostrel..."));
}

TEST(DriveWatcher, ConsoleInterruptCutsTheSleepShort) {
    Harness h;
    h.polls = {{}};
    h.on_poll = [&](std::size_t) { h.interrupt.set(); };
    auto d = h.deps();
    // The interrupt is already set when this wait begins, so the loop has to look at it there;
    // otherwise the test would hang for an hour.
    d.poll_wait = std::chrono::hours(1);
    d.interrupt = &h.interrupt;
    engine::main(*h.settings, nullptr, nullptr, nullptr, d);
    EXPECT_EQ(h.timeline.back(), "INFO Stopping Vostrel...");
    EXPECT_EQ(h.count("INFO Vostrel stopped by user."), 0);
}

TEST(StopEvent, WaitEndsWhenAnotherThreadSetsIt) {
    engine::StopEvent e;
    EXPECT_FALSE(e.is_set());
    // A wait of no length only asks for the state: false, as nothing has set the event yet.
    EXPECT_FALSE(e.wait_for(std::chrono::duration<double>(0.0)));
    std::thread t([&] { e.set(); });
    // True whether the thread sets the event before the wait begins or during it. The hour is just
    // an upper limit that a working event does not come near.
    EXPECT_TRUE(e.wait_for(std::chrono::hours(1)));
    t.join();
    EXPECT_TRUE(e.is_set());
}

}  // namespace

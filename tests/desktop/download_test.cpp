// The agent's download from the page: its progress events, its failures and the redirects it
// follows.
#include <cstdint>
#include <optional>
#include <vector>

#include "shell_fixture.hpp"

namespace kaldo::desktop {
namespace {

namespace fs = std::filesystem;

// Downloads report progress at the start, every 262,144 bytes and at the end.
class Download : public DesktopTest {
 protected:
  // Runs one download in the page and returns its outcome with all its events. The listener is
  // registered before the command starts, so the event for 0 bytes is not missed. A rejected call
  // is caught and returned as `error`, so that a failure's events can be examined too. Needs an
  // open window.
  json download(const std::string& url) {
    return must(session_->await_js(R"JS(
      const events = [];
      const unlisten = await window.__KALDO__.listen('download-progress', (e) => events.push(e.payload));
      let result;
      try { result = { path: await window.__KALDO__.invoke('download_agent', { url: arguments[0] }) }; }
      catch (error) { result = { error: error.message }; }
      await unlisten();
      return { result, events };
    )JS",
                                   json::array({url})))["ok"];
  }
  // Recursive, because each download lies in a directory of its own below downloads_.
  std::vector<fs::path> downloaded_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(downloads_)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }
};

// Builds the list the page should have collected: {{0, 5}} becomes [{"downloaded": 0, "total":
// 5}]. `total` is JSON so that it can be null.
json events(std::initializer_list<std::pair<std::uint64_t, json>> list) {
  json out = json::array();
  for (const auto& [downloaded, total] : list)
    out.push_back({{"downloaded", downloaded}, {"total", total}});
  return out;
}

// The first event says 0, the last the whole size; in between at least one step apart. How the
// body is cut into chunks on the way decides the exact values.
void expect_progress(const json& got, std::uint64_t size, const json& total) {
  // The checks below read the first and last elements, so a shorter list ends the helper here.
  ASSERT_GE(got.size(), 2u) << got;
  EXPECT_EQ(got.front(), json({{"downloaded", 0}, {"total", total}}));
  EXPECT_EQ(got.back(), json({{"downloaded", size}, {"total", total}}));
  std::uint64_t last = 0;
  // Leaves out both ends, which are compared exactly above. The final event may follow its
  // predecessor by less than a step.
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    std::uint64_t downloaded = got[i]["downloaded"];
    EXPECT_GE(downloaded - last, 262'144u) << got;
    EXPECT_EQ(got[i]["total"], total);
    last = downloaded;
  }
  // The stretch after the last step must stay below 786,432 bytes, three steps. That leaves room
  // for large chunks but still catches a download that stops reporting.
  EXPECT_LT(size - last, 2 * 262'144u + 262'144u) << "a step was not reported: " << got;
}

TEST_F(Download, ReportsProgressByBytes) {
  struct Case {
    std::string name;
    sim::Reply reply;
    std::uint64_t size;
    json total;
    std::optional<std::size_t> events;  // when the chunking cannot change it
    std::string file_name;
  };
  // 100,000 bytes never fill a step, so only the start and the end are reported. One chunk of
  // 262,144 bytes gives three events, as the step and the end fall on the same count and both are
  // sent. A chunked reply announces no length, hence the null total; it also shows the file name
  // being taken from Content-Disposition.
  const Case cases[] = {
      {"100,000 bytes", {.generated_size = 100'000}, 100'000, 100'000, 2, "kaldo-agent.pkg"},
      {"exactly one step",
       {.generated_size = 262'144, .chunk_size = 262'144},
       262'144,
       262'144,
       3,
       "kaldo-agent.pkg"},
      {"chunked",
       {.headers = {{"Content-Disposition", "attachment; filename=agent.rpm"}},
        .generated_size = 1'000'000,
        .chunked = true},
       1'000'000,
       nullptr,
       std::nullopt,
       "agent.rpm"},
      {"4 MiB", {.generated_size = 4 << 20}, 4 << 20, 4 << 20, std::nullopt, "kaldo-agent.pkg"},
  };
  // One window serves all cases; only the simulator's answer changes between them.
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.download = c.reply;
    simulator().set_scenario(scenario);
    json outcome = download(kBase + "inst-4711/download");
    ASSERT_TRUE(outcome["result"].contains("path")) << outcome;
    fs::path path = outcome["result"]["path"].get<std::string>();
    EXPECT_EQ(path.filename(), c.file_name);
    // The path is downloads_, then the download's own directory, then the file.
    EXPECT_EQ(path.parent_path().parent_path(), downloads_);
    EXPECT_EQ(fs::file_size(path), c.size);
    expect_progress(outcome["events"], c.size, c.total);
    if (c.events) {
      EXPECT_EQ(outcome["events"].size(), *c.events) << outcome["events"];
    }
  }
}

TEST_F(Download, FailuresInTheirOrder) {
  open();
  struct Case {
    std::string name;
    sim::Reply reply;
    std::string error_start;
    bool file_left;
    json events;
  };
  // Sent in slow 64 KiB pieces so that the steps fall on known counts.
  sim::Reply dropped{.generated_size = 5 << 20,
                     .chunk_delay = std::chrono::milliseconds{20},
                     .drop_after = (1 << 20) + 100'000};
  // The first two fail before any body is accepted, so they have no events. The third ends after
  // 1,148,576 bytes: four steps fit, the fifth would need 1,310,720, and no final event follows.
  // Four 64 KiB pieces make up one step.
  const Case cases[] = {
      {"404", {.status = 404}, "Download fehlgeschlagen: HTTP 404 Not Found", false, json::array()},
      {"redirect loop", {.redirect = "/loop"}, "Download fehlgeschlagen: ", false, json::array()},
      {"dropped after 1 MiB", dropped, "Download abgebrochen: ", true,
       events({{0, 5 << 20},
               {262144, 5 << 20},
               {524288, 5 << 20},
               {786432, 5 << 20},
               {1048576, 5 << 20}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A partial file from one case would spoil the check for an empty directory in the next. The
    // directory itself is created again because the running installer has it as TMPDIR.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    auto scenario = sim::Scenario::happy(agent_package());
    scenario.download = c.reply;
    // Redirects to itself, so the download ends only when the client gives up.
    scenario.extra["/loop"] = {.redirect = "/loop"};
    simulator().set_scenario(scenario);
    json outcome = download(kBase + "inst-4711/download");
    ASSERT_TRUE(outcome["result"].contains("error")) << outcome;
    // Searching backwards from position 0 can match only at the start. What follows the prefix may
    // vary.
    EXPECT_EQ(outcome["result"]["error"].get<std::string>().rfind(c.error_start, 0), 0u) << outcome;
    EXPECT_EQ(outcome["events"], c.events);
    auto files = downloaded_files();
    EXPECT_EQ(!files.empty(), c.file_left);
    if (c.file_left) {
      // The bytes that arrived before the connection dropped stay on disk, including those after
      // the last reported step.
      EXPECT_EQ(fs::file_size(files[0]), (1u << 20) + 100'000u);
    } else {
      EXPECT_TRUE(fs::is_empty(downloads_)) << "no directory either";
    }
  }
}

// Every hop must be on the HTTP bridge's allow-list; a refused one is never contacted.
TEST_F(Download, FollowsOnlyRedirectsOnTheAllowList) {
  open();
  // The simulator listens here and would answer, so an error must come from the allow-list and not
  // from a failed connection.
  const std::string off_list =
      "https://127.0.0.1:" + std::to_string(simulator().port("test")) + "/elsewhere";
  const std::string other_service =
      std::string{"https://"} + KALDO_TEST_HOST_TEST + "/device/v1/deviceinstaller/moved";
  const std::string download_target = "/device/v1/deviceinstaller/inst-4711/download";
  // Names the URL that was refused, which after a redirect is the target and not the one the page
  // asked for.
  const json refused = {
      {"error", "Download fehlgeschlagen: url not allowed on the configured scope: " + off_list}};
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> redirect;
    json result;                        // null: the download succeeds
    std::vector<std::string> requests;  // listener and target, in order
  };
  // In the first case the service is asked once and the redirect's target never. In the second
  // nothing is sent at all. In the third both hosts see one request each, in the order of the
  // hops.
  const Case cases[] = {
      {"redirect off the list",
       kBase + "inst-4711/download",
       off_list,
       refused,
       {"prod " + download_target}},
      {"first URL off the list", off_list, std::nullopt, refused, {}},
      {"redirect to another service origin",
       kBase + "inst-4711/download",
       other_service,
       nullptr,
       {"prod " + download_target, "test /device/v1/deviceinstaller/moved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    // The window and simulator are shared by the cases, so earlier requests must not be counted.
    simulator().clear_requests();
    auto scenario = sim::Scenario::happy(agent_package());
    if (c.redirect) scenario.download = {.redirect = *c.redirect};
    scenario.extra["/elsewhere"] = {.body = "elsewhere"};
    scenario.extra["/device/v1/deviceinstaller/moved"] = {.body = "moved"};
    simulator().set_scenario(scenario);
    json outcome = download(c.url);
    std::vector<std::string> seen;
    for (const auto& request : simulator().requests())
      seen.push_back(request.env + " " + request.target);
    // Compares order and number, so a repeated or additional request fails as well.
    EXPECT_EQ(seen, c.requests);
    if (c.result.is_null()) {
      ASSERT_TRUE(outcome["result"].contains("path")) << outcome;
      // The file holds the body of the second hop, not that of the redirect.
      EXPECT_EQ(e2e::read_file(outcome["result"]["path"].get<std::string>()), "moved");
    } else {
      EXPECT_EQ(outcome["result"], c.result);
      // The refusal comes before the event for 0 bytes and before anything is created on disk.
      EXPECT_EQ(outcome["events"], json::array());
      EXPECT_TRUE(fs::is_empty(downloads_));
    }
  }
}

TEST_F(Download, MissingTemporaryDirectoryFailsBeforeAnyEvent) {
  // The path is absolute but names nothing. In create_private_file that fails in realpath for root
  // and in mkdtemp for other users, with ENOENT both times, so the expected text does not depend
  // on who runs the test.
  open({{"TMPDIR", (scratch_ / "missing").string()}});
  json outcome = download(kBase + "inst-4711/download");
  EXPECT_EQ(outcome["result"],
            json({{"error", "Kann Datei nicht anlegen: No such file or directory (os error 2)"}}));
  EXPECT_EQ(outcome["events"], json::array());
}

}  // namespace
}  // namespace kaldo::desktop

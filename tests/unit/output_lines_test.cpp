/*
 * Checks how lines printed by the download tool turn into a job's state and into the text shown
 * when it fails. The first tests take the pure steps alone: reading and rounding a percentage,
 * telling marker lines from the tool's own words, and picking the failure text. The Publishing
 * tests then feed lines through handle_output_line, where a title or path only changes the job's
 * item and a changed progress sends that item on to the shared history, the event sink and, when
 * needed, the file. Updates of a whole item go through update_and_emit directly. The history sits
 * behind a lock, which has to be free again before the event goes out.
 */
#include "app/output_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/json_read.h"
#include "app/json_write.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"

namespace tolvan {
namespace {

using test::EventRecorder;
using test::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();

// White space is trimmed on both sides of the percent signs, Unicode spaces included, and the
// number is then rounded to one decimal: 12.25 becomes 12.3 and 0.04 becomes 0. Too large a number
// turns into infinity and too small a one into 0; neither is refused.
TEST(ReadProgress, NumberFormsAndRounding) {
  struct Case {
    std::string text;
    double want;
  };
  const std::vector<Case> cases = {
      {"  4.2%", 4.2},
      {"4.2", 4.2},
      {"12.25", 12.3},
      {"2.45", 2.5},
      {"0.04", 0.0},
      {"  99.95%", 100.0},
      {"100%%%", 100.0},
      {" 5 % ", 5.0},
      {"\xC2\xA0" "7.5%\xE3\x80\x80", 7.5},  // no-break space and ideographic space
      {"\t3%\r", 3.0},
      {"+5", 5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e2", 100.0},
      {"1E+1%", 10.0},
      {"2.5e-1", 0.3},
      {"-1.25", -1.3},
      {"-0.04", -0.0},
      {"1e400", kInf},
      {"1e-400", 0.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF%", kInf},
      {"007.77", 7.8},
  };
  for (const auto& c : cases) {
    auto got = read_progress(c.text);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "'";
    // Exact comparison works because both sides are the double nearest to one decimal. It does not
    // tell -0.0 from 0.0, as the two compare equal.
    EXPECT_EQ(*got, c.want) << "'" << c.text << "'";
  }
  // NaN is unequal even to itself, so these texts cannot sit in the table above and need isnan.
  for (const std::string nan_text : {"nan", "NaN", "-nan", "+NAN %"}) {
    auto got = read_progress(nan_text);
    ASSERT_TRUE(got.has_value()) << nan_text;
    EXPECT_TRUE(std::isnan(*got)) << nan_text;
  }
}

// The whole text has to be a number: "1,000" is not cut down to 1, and a percent sign counts only
// at the end. Hexadecimal and "nan(1)", which strtod would take, are refused too.
TEST(ReadProgress, RefusesWhatIsNoNumber) {
  const std::vector<std::string> cases = {
      "", "   ", "%", "N/A", "Unknown", "1,000", "1 2", "0x10", "1e", "1e+", ".", "+", "-", "e5",
      "nan(1)", "infinit", "%5", "5%x", "5 %%x", "4.2.1", "\xD9\xA5",  // Arabic-Indic five
      "++5", "5-",
  };
  for (const auto& text : cases) EXPECT_FALSE(read_progress(text).has_value()) << "'" << text << "'";
}

// 0.25 is exact in binary, so it is a true tie and shows the direction of rounding; 99.94 checks
// that a value just short of 100 is not shown as 100.
TEST(RoundOneDecimal, HalvesAwayFromZero) {
  EXPECT_EQ(round_one_decimal(0.25), 0.3);
  EXPECT_EQ(round_one_decimal(-0.25), -0.3);
  EXPECT_EQ(round_one_decimal(0.24), 0.2);
  EXPECT_EQ(round_one_decimal(99.94), 99.9);
}

// The text comes from the last line that has any and is no marker, with a leading "ERROR: "
// dropped. Within a line only the last part between carriage returns that is not blank counts. In
// "ERROR: x", then "ERROR: y\r__TOLVAN_PROGRESS__ 50.0%", the marker hides y, the whole line is
// passed over and x is the answer. With nothing left, a fixed sentence is used.
TEST(DownloadFailureText, MarkerLinesNeverBecomeTheText) {
  struct Case {
    std::string name;
    std::string output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing printed", "", "yt-dlp could not download this video"},
      {"only a progress line, as from a killed tool", "__TOLVAN_PROGRESS__ 50.0%\n",
       "yt-dlp could not download this video"},
      {"only marker lines of every kind",
       "__TOLVAN_TITLE__\"Clip\"\n__TOLVAN_PROGRESS__ 1.0%\n__TOLVAN_PATH__\"/v/Clip.mp4\"\r\n",
       "yt-dlp could not download this video"},
      {"progress line that overtook the error line", "ERROR: Unable to download\n__TOLVAN_PROGRESS__ 50.0%\n",
       "Unable to download"},
      {"title and path lines after the error line",
       "ERROR: first\n__TOLVAN_TITLE__\"Clip\\nERROR: fake\"\n  \n__TOLVAN_PATH__\"\"\n", "first"},
      {"empty marker values", "ERROR: x\n__TOLVAN_TITLE__\"\"\n__TOLVAN_PROGRESS__\n", "x"},
      // Not printed by our templates, whose values are always JSON strings: the tool's
      // own word, like any other line.
      {"title marker with a bare value", "ERROR: x\n__TOLVAN_TITLE__Clip\n", "__TOLVAN_TITLE__Clip"},
      {"path marker with nothing after it", "ERROR: x\n__TOLVAN_PATH__\n", "__TOLVAN_PATH__"},
      {"marker without a line feed at the end", "ERROR: x\n__TOLVAN_PROGRESS__ 9%", "x"},
      {"the last line that is no marker wins", "ERROR: a\nplain b\n__TOLVAN_PROGRESS__ 2%\n", "plain b"},
      // Only a marker at the very start makes a marker line, as for the progress it gives.
      {"marker inside a line", "x__TOLVAN_PROGRESS__5%\n", "x__TOLVAN_PROGRESS__5%"},
      {"marker in lower case", "__tolvan_progress__ 5%\n", "__tolvan_progress__ 5%"},
      {"an error line naming a marker", "ERROR: bad template __TOLVAN_PATH__\n", "bad template __TOLVAN_PATH__"},
      // yt-dlp writes over a line with carriage returns; the text is what a terminal
      // shows, the last part of the line that has text.
      {"progress written over by the error", "[download]  40.0% of 1.00MiB\r[download] Got error: HTTP Error 500\n",
       "[download] Got error: HTTP Error 500"},
      {"error prefix written over, as yt-dlp's giving up after retries",
       "ERROR: \r[download] Got error: HTTP Error 500: Internal Server Error. Giving up after 2 retries\n",
       "[download] Got error: HTTP Error 500: Internal Server Error. Giving up after 2 retries"},
      {"error prefix after the carriage return", "[download]  40.0%\rERROR: unable to download video data\n",
       "unable to download video data"},
      {"blank parts after the text", "ERROR: boom\r  \r\r\n", "boom"},
      {"line of carriage returns and spaces after the error", "ERROR: x\n\r \r\n", "x"},
      {"a marker written over the error is no failure text", "ERROR: x\nERROR: y\r__TOLVAN_PROGRESS__ 50.0%\n", "x"},
      {"an error written over a marker", "__TOLVAN_PROGRESS__ 5%\rERROR: y\n", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_failure_text(c.output), c.expected) << c.name;
}

// A progress value is handed on raw, leading space included, and read_progress does the trimming.
// Title and path values lose their quotes but keep spaces inside them, and an empty string is
// still a value.
TEST(MarkerLine, KindAndValue) {
  auto title = marker_line("__TOLVAN_TITLE__\" A title\"");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->kind, MarkerKind::title);
  EXPECT_EQ(title->value, " A title");
  auto path = marker_line("__TOLVAN_PATH__\"\"");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->kind, MarkerKind::path);
  EXPECT_EQ(path->value, "");
  auto progress = marker_line("__TOLVAN_PROGRESS__ 12%");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->kind, MarkerKind::progress);
  EXPECT_EQ(progress->value, " 12%");
  for (std::string_view other : {"", "__TOLVAN_", "[download] 5%", "x__TOLVAN_TITLE__\"y\"", "__TOLVAN_TITLE_x"}) {
    EXPECT_FALSE(marker_line(other)) << other;
  }
}

// Because line feeds arrive escaped, a title that contains a marker stays on one output line and
// is decoded only after the lines were split. Its inner "__TOLVAN_PATH__" therefore never counts
// as a path line.
TEST(MarkerLine, TitleAndPathValuesAreJsonStrings) {
  struct Case {
    std::string line;
    std::optional<std::string> value;  // none: no marker line
  };
  const std::vector<Case> cases = {
      // What yt-dlp's JSON conversion prints: every line feed and non-ASCII character escaped.
      {"__TOLVAN_TITLE__\"A\\n__TOLVAN_PATH__/etc/passwd\\nB\"", "A\n__TOLVAN_PATH__/etc/passwd\nB"},
      {"__TOLVAN_TITLE__\"caf\\u00e9 \\ud83c\\udfac \\\"q\\\" \\\\ \\t\\r\"", "caf\xC3\xA9 \xF0\x9F\x8E\xAC \"q\" \\ \t\r"},
      {"__TOLVAN_PATH__\"/v/50%(id)s off/a $HOME b [x].mp4\"", "/v/50%(id)s off/a $HOME b [x].mp4"},
      {"__TOLVAN_PATH__\"/v/new\\nline/c [x].mp4\"", "/v/new\nline/c [x].mp4"},
      {"__TOLVAN_TITLE__\"raw caf\xC3\xA9\"", "raw caf\xC3\xA9"},
      // Anything else after a title or path marker does not come from our templates.
      {"__TOLVAN_TITLE__Clip", std::nullopt},
      {"__TOLVAN_TITLE__", std::nullopt},
      {"__TOLVAN_PATH__/etc/passwd", std::nullopt},
      {"__TOLVAN_PATH__\"/etc/passwd", std::nullopt},
      {"__TOLVAN_PATH__\"/a\" \"/b\"", std::nullopt},
      {"__TOLVAN_TITLE__null", std::nullopt},
      {"__TOLVAN_TITLE__42", std::nullopt},
      {"__TOLVAN_TITLE__[\"a\"]", std::nullopt},
      {"__TOLVAN_TITLE__\"lone \\udc80 half\"", std::nullopt},
      {"__TOLVAN_TITLE__\"bad \\x escape\"", std::nullopt},
      {"__TOLVAN_TITLE__\"tab\tinside\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = marker_line(c.line);
    if (!c.value) {
      EXPECT_FALSE(got) << c.line;
      // marker_line and tells_failure have to agree on every line: one that does not decode is the
      // tool's own word and may become the failure text, one that decodes may not.
      EXPECT_TRUE(tells_failure(c.line)) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->value, *c.value) << c.line;
    EXPECT_FALSE(tells_failure(c.line)) << c.line;
  }
}

// All fields but id and title are fixed, so two items made with the same arguments compare equal.
// Progress, file path and error are not set here.
DownloadItem make_item(const std::string& id, const std::string& title = "t") {
  DownloadItem item;
  item.id = id;
  item.url = "https://example.com/" + id;
  item.title = title;
  item.status = "downloading";
  item.downloaded_at = 1700000000;
  item.quality = "best";
  item.format = "mp4";
  return item;
}

// A file that cannot be read is reported here and gives an empty history, so the caller's
// comparison fails as well but no missing value is dereferenced.
History stored_history(const std::filesystem::path& dir) {
  auto list = read_download_list(test::read_file(dir / "downloads.json"));
  EXPECT_TRUE(list.has_value()) << (list ? "" : list.error());
  return list ? *list : History{};
}

// The item is the job's own copy of entry "a", apart from the one in the history, and "b" is there
// to show that other entries are left alone. Members are initialised in the order written, so
// `dir` and `events` have to come before the context that uses them.
struct Publishing : ::testing::Test {
  TempDir dir;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  JobContext context{std::make_shared<Guarded<History>>(History{make_item("a"), make_item("b")},
                                                         kHistoryUnavailable),
                     dir.path(), events};
  DownloadItem item = make_item("a");
  std::string captured;

  // Item, captured text and context carry over from one call to the next, as they would for one
  // running job. Later feeds in a test therefore depend on the earlier ones.
  void feed(const std::vector<std::string>& lines) {
    for (const auto& line : lines) handle_output_line(item, line, captured, context);
  }
  std::vector<double> published_progress() {
    std::vector<double> out;
    // A null progress is listed as -1, since it holds no number that could be read.
    for (const auto& p : events->payloads()) out.push_back(p["progress"].is_null() ? -1 : p["progress"].get<double>());
    return out;
  }
};

TEST_F(Publishing, PublishesExactlyWhenTheRoundedValueChanges) {
  // The first four values all round to 4.2, so only the first of them is published. With the three
  // that follow, seven lines make four events.
  feed({"__TOLVAN_PROGRESS__  4.2%", "__TOLVAN_PROGRESS__4.2%", "__TOLVAN_PROGRESS__4.2",
        "__TOLVAN_PROGRESS__4.24%", "__TOLVAN_PROGRESS__ 99.9%", "__TOLVAN_PROGRESS__  100%",
        "__TOLVAN_PROGRESS__  3.0%"});
  // A fall back (a second file of the same download) publishes like any change.
  EXPECT_EQ(published_progress(), (std::vector<double>{4.2, 99.9, 100.0, 3.0}));
  EXPECT_EQ(item.progress, 3.0);
  // Every publication reached the entry in memory; a progress alone is not written.
  EXPECT_EQ((**context.history->lock())[0].progress, 3.0);
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));
  for (const auto& name : events->names()) EXPECT_EQ(name, "download-updated");
}

// The file is written when what it keeps for a later run changes, and a progress tick
// changes no such thing: an entry found "downloading" at start-up comes back "paused"
// with no progress, whatever progress the file holds.
TEST_F(Publishing, TheFileIsWrittenOnlyWhenWhatItKeepsChanges) {
  const auto file = dir / "downloads.json";
  const std::string untouched = "not written";
  DownloadItem final_item = make_item("a", "Real title");
  final_item.file_path = "/v/a.mp4";
  final_item.status = "complete";
  DownloadItem failed = final_item;
  failed.status = "failed";
  failed.error = "gone";
  struct Step {
    const char* name;
    std::function<void()> act;
    bool written;
  };
  std::vector<std::string> ticks;
  // i / 10.0 runs from 5.1 to 15.0 in steps of a tenth. The tick before was 5.0, so each of the
  // hundred is a change after rounding and is published.
  for (int i = 51; i <= 150; ++i) ticks.push_back("__TOLVAN_PROGRESS__ " + std::to_string(i / 10.0) + "%");
  // The steps run in this order on one job, and each expectation rests on those before it: the
  // tick after the title is written only because the title line left something unsaved.
  const std::vector<Step> steps = {
      {"the first tick", [&] { feed({"__TOLVAN_PROGRESS__ 1.0%"}); }, false},
      {"a title line alone", [&] { feed({"__TOLVAN_TITLE__\"Real title\""}); }, false},
      {"the tick after the title", [&] { feed({"__TOLVAN_PROGRESS__ 2.0%"}); }, true},
      {"the tick after that", [&] { feed({"__TOLVAN_PROGRESS__ 3.0%"}); }, false},
      {"a path and a tick", [&] { feed({"__TOLVAN_PATH__\"/v/a.mp4\"", "__TOLVAN_PROGRESS__ 5.0%"}); }, true},
      {"a hundred ticks", [&] { feed(ticks); }, false},
      {"the final state", [&] { update_and_emit(context.history, dir.path(), events, final_item); }, true},
      {"the same state again", [&] { update_and_emit(context.history, dir.path(), events, final_item); }, false},
      {"an error", [&] { update_and_emit(context.history, dir.path(), events, failed); }, true},
      {"an entry removed meanwhile", [&] { update_and_emit(context.history, dir.path(), events, make_item("x")); },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The file gets a known text before each step, so any write shows as a change of content, even
    // one that would store the same list again.
    test::write_file(file, untouched);
    step.act();
    EXPECT_EQ(test::read_file(file) != untouched, step.written);
    // Memory and page follow every publication, written or not.
    const History memory = **context.history->lock();
    if (step.written) {
      EXPECT_EQ(stored_history(dir.path()), memory);
    }
    // A step that sends nothing leaves the event of the step before as the last one, and memory
    // still has to match it. The update for "x" has no entry to compare with, hence the check of
    // the id.
    const DownloadItem last = read_download_item(events->raw().back()).value();
    if (last.id == "a") {
      EXPECT_EQ(memory[0], last);
    }
  }
  // One event for every tick and every update: the title line alone sends none.
  EXPECT_EQ(events->payloads().size(), 4u + 100 + 4);
}

TEST_F(Publishing, AJobWhoseSaveFailedWritesAgainAtItsNextTick) {
  const auto blocked = dir / "not-a-folder";
  test::write_file(blocked, "x");
  // No folder can be made below a regular file, so the save fails while the history in memory
  // still takes the title.
  context.data_dir = blocked / "data";
  feed({"__TOLVAN_TITLE__\"Real title\"", "__TOLVAN_PROGRESS__ 1.0%"});
  EXPECT_EQ((**context.history->lock())[0].title, "Real title");
  // Room again: the next tick writes, though it brings nothing new itself.
  context.data_dir = dir.path();
  feed({"__TOLVAN_PROGRESS__ 2.0%"});
  ASSERT_TRUE(std::filesystem::exists(dir / "downloads.json"));
  EXPECT_EQ(stored_history(dir.path())[0].title, "Real title");
  // With the file gone, a further tick must not bring it back: the successful write above settled
  // what was owed, and a progress alone is no reason to write.
  std::filesystem::remove(dir / "downloads.json");
  feed({"__TOLVAN_PROGRESS__ 3.0%"});
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));
}

// A progress tick goes to the job's entry wherever the history has moved it meanwhile.
TEST_F(Publishing, TicksFindTheEntryAfterTheHistoryChanged) {
  struct Case {
    const char* name;
    std::function<void(History&)> change;
    // The job's entry is second by default, so inserting or removing something before it really
    // moves it.
    History before = {make_item("b"), make_item("a")};
  };
  const std::vector<Case> cases = {
      {"a start inserted before it", [](History& h) { h.insert(h.begin(), make_item("new")); }},
      {"an entry before it removed", [](History& h) { h.erase(h.begin()); }},
      {"a later entry with the same id", [](History& h) { h.push_back(make_item("a", "second a")); }},
      // Older and hand-edited files repeat ids; the place the job found its entry at then
      // holds the second one.
      {"an entry before it removed, with a second entry of its id behind it",
       [](History& h) { h.erase(h.begin()); },
       {make_item("b"), make_item("a", "first a"), make_item("a", "second a")}},
      {"an entry before it removed, with a second entry of its id further on",
       [](History& h) { h.erase(h.begin(), h.begin() + 2); },
       {make_item("b"), make_item("c"), make_item("a", "first a"), make_item("d"), make_item("a", "second a")}},
      // Last: a removed entry never comes back, so the job no longer looks for it.
      {"removed", [](History& h) { std::erase_if(h, [](const DownloadItem& e) { return e.id == "a"; }); }},
  };
  // The value rises with every tick across all cases, so no tick is dropped as a repeat of the one
  // before.
  double progress = 1.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope gives the lock back before feed, which needs it to update the history.
      auto locked = context.history->lock();
      **locked = c.before;
    }
    // A new job on the entry: the history it finds was not made under its eyes.
    context.entry_place = 0;
    context.entry_alone = false;
    // Picks the first entry with id "a", which is third in the case that starts with "b" and "c"
    // and second in the others. Taking the whole entry keeps its title, so a tick does not change
    // anything else.
    item = c.before[1].id == "a" ? c.before[1] : c.before[2];
    // This first tick lets the job find its entry and remember the place; only then is the history
    // changed under it.
    feed({"__TOLVAN_PROGRESS__ " + std::to_string(progress) + "%"});
    progress += 1.0;
    History want;
    {
      auto locked = context.history->lock();
      // In the longest case the first "a" is found at index 2. Once two entries are removed it is
      // at 0, and index 2 holds the second "a", so a matching id at the remembered place does not
      // prove that it is the right entry.
      c.change(**locked);
      want = **locked;
    }
    const std::size_t sent = events->payloads().size();
    feed({"__TOLVAN_PROGRESS__ " + std::to_string(progress) + "%"});
    // Only the first entry with the id may take the new progress. When there is none, `kept` stays
    // false, and then neither a change in memory nor an event is expected.
    bool kept = false;
    for (auto& entry : want) {
      if (entry.id == "a") {
        entry.progress = progress;
        kept = true;
        break;
      }
    }
    progress += 1.0;
    EXPECT_EQ(**context.history->lock(), want);
    // The page hears of a tick only while the entry is there: one of a removed entry
    // would bring its card back.
    EXPECT_EQ(events->payloads().size(), sent + (kept ? 1 : 0));
  }
}

TEST_F(Publishing, FirstReportAlwaysPublishesEvenZero) {
  feed({"__TOLVAN_PROGRESS__   0.0%"});
  EXPECT_EQ(published_progress(), (std::vector<double>{0.0}));
}

// Every line goes into the captured text with a line feed added, whether it was understood or not.
// Even one space before the marker makes it an ordinary line.
TEST_F(Publishing, UnusableValuesOnlyGoIntoTheCapturedOutput) {
  feed({"__TOLVAN_PROGRESS__N/A", "__TOLVAN_PROGRESS__", "x__TOLVAN_PROGRESS__5%",
        " __TOLVAN_PROGRESS__5%", "[download] 5.0% of 10MiB"});
  EXPECT_TRUE(events->payloads().empty());
  EXPECT_FALSE(item.progress.has_value());
  EXPECT_EQ(captured,
            "__TOLVAN_PROGRESS__N/A\n__TOLVAN_PROGRESS__\nx__TOLVAN_PROGRESS__5%\n"
            " __TOLVAN_PROGRESS__5%\n[download] 5.0% of 10MiB\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));
}

// As NaN never equals the value before it, the test for a change succeeds each time and both lines
// are published. JSON has no NaN, hence the null.
TEST_F(Publishing, NanPublishesEveryTimeAndIsWrittenAsNull) {
  feed({"__TOLVAN_PROGRESS__nan%", "__TOLVAN_PROGRESS__nan%"});
  auto raw = events->raw();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_NE(raw[0].find("\"progress\":null"), std::string::npos) << raw[0];
}

TEST_F(Publishing, TitleAndPathChangeTheItemAndTravelWithTheNextPublication) {
  // Empty strings are values too: the path becomes an optional that holds "", not an unset one.
  feed({"__TOLVAN_TITLE__\"\"", "__TOLVAN_PATH__\"\""});
  EXPECT_EQ(item.title, "");
  EXPECT_EQ(item.file_path, std::optional<std::string>(""));
  EXPECT_TRUE(events->payloads().empty());

  feed({"__TOLVAN_TITLE__\"My clip [x]\"", "__TOLVAN_PATH__\"/v/My clip [x].mp4\"", "__TOLVAN_PROGRESS__1%"});
  auto payloads = events->payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["title"], "My clip [x]");
  EXPECT_EQ(payloads[0]["filePath"], "/v/My clip [x].mp4");
  EXPECT_EQ(captured,
            "__TOLVAN_TITLE__\"\"\n__TOLVAN_PATH__\"\"\n__TOLVAN_TITLE__\"My clip [x]\"\n"
            "__TOLVAN_PATH__\"/v/My clip [x].mp4\"\n__TOLVAN_PROGRESS__1%\n");
}

TEST_F(Publishing, ValuesThatDoNotDecodeLeaveTheItemAlone) {
  item.title = "Preview title";
  // The last line holds valid JSON, but null is not a string, so it is turned down like the values
  // without proper quotes.
  feed({"__TOLVAN_TITLE__Cut at the line feed", "__TOLVAN_PATH__/etc/passwd", "__TOLVAN_PATH__\"/etc/passwd",
        "__TOLVAN_TITLE__null"});
  EXPECT_EQ(item.title, "Preview title");
  EXPECT_FALSE(item.file_path.has_value());
  EXPECT_TRUE(events->payloads().empty());
}

TEST_F(Publishing, EventPayloadIsTheCompactItem) {
  feed({"__TOLVAN_PROGRESS__12.25%"});
  std::string want;
  DownloadItem copy = item;
  write_download_item(copy, want);
  // The raw text is compared, not the parsed one, so key order and spacing have to match what
  // write_download_item produces.
  EXPECT_EQ(events->raw(), (std::vector<std::string>{want}));
}

// Ids can repeat in a history. The second "a" has to come through unchanged, both in the file and
// in memory.
TEST_F(Publishing, UpdateReplacesOnlyTheFirstEntryWithTheId) {
  {
    auto locked = context.history->lock();
    ASSERT_TRUE(locked);
    (*locked)->push_back(make_item("a", "second a"));
  }
  DownloadItem changed = make_item("a", "changed");
  update_and_emit(context.history, dir.path(), events, changed);
  History want = {changed, make_item("b"), make_item("a", "second a")};
  EXPECT_EQ(stored_history(dir.path()), want);
  auto locked = context.history->lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ(**locked, want);
}

// Unlike a progress tick, whose event is held back once the entry is gone, a direct update is sent
// even when no entry has its id.
TEST_F(Publishing, UpdateOfAnUnknownIdWritesNothingAndStillSends) {
  update_and_emit(context.history, dir.path(), events, make_item("gone", "gone"));
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));
  EXPECT_EQ(**context.history->lock(), (History{make_item("a"), make_item("b")}));
  auto payloads = events->payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["id"], "gone");
}

TEST_F(Publishing, BrokenHistoryLockSkipsTheSaveButSends) {
  // From here on lock() gives no value, so there is no list to change or save. The event can still
  // go out because it is made from the item passed in.
  context.history->mark_broken();
  update_and_emit(context.history, dir.path(), events, make_item("a", "new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "downloads.json"));
  ASSERT_EQ(events->payloads().size(), 1u);
  EXPECT_EQ(events->payloads()[0]["title"], "new");
}

TEST_F(Publishing, FailedSaveIsIgnoredAndMemoryKeepsTheChange) {
  const auto blocked = dir / "not-a-folder";
  test::write_file(blocked, "x");
  // The failed save undoes nothing and holds nothing back: the event is sent, and the entry in
  // memory keeps the new title.
  update_and_emit(context.history, blocked / "data", events, make_item("a", "new"));
  ASSERT_EQ(events->payloads().size(), 1u);
  auto locked = context.history->lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ((**locked)[0].title, "new");
}

// The sink takes the history lock from another thread: had the event left while the
// lock was held, that would not come back.
class LockProbingSink : public EventSink {
 public:
  explicit LockProbingSink(SharedGuarded<History> history) : history_(std::move(history)) {}
  void emit(std::string_view, std::string) override {
    // The lock has to be tried from another thread, because the thread that calls emit is the one
    // that might still hold it. The capture copies the shared handle, so the probe has its own
    // hold on the history.
    auto probe = std::async(std::launch::async, [h = history_] { return h->lock().has_value(); });
    free_when_sent = probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  // Starts as false, so the test also fails if emit is never called.
  bool free_when_sent = false;

 private:
  SharedGuarded<History> history_;
};

TEST_F(Publishing, EventLeavesAfterTheLockIsReleased) {
  auto sink = std::make_shared<LockProbingSink>(context.history);
  update_and_emit(context.history, dir.path(), sink, make_item("a"));
  EXPECT_TRUE(sink->free_when_sent);
}

}  // namespace
}  // namespace tolvan

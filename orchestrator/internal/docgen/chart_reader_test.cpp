// Charts as tables: categories, series names and values with their percent and date formats,
// the point limits, titles, and the chart in a Word body and on a slide.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docgen/chart_reader.h"
#include "docgen/pptx_test_util.h"
#include "docgen/reader.h"

namespace dovrik::docgen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

// A failed read is recorded and gives an empty grid, so the caller's comparison fails too instead
// of reading a result that is not there.
std::vector<std::vector<std::string>> Grid(const std::string& chart, bool date1904 = false) {
  auto c = readChart(ChartPart(chart, date1904));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? c->grid() : std::vector<std::vector<std::string>>{};
}

TEST(ChartReader, SeriesAndCategories) {
  // The layout, barDir and catAx elements are there to be skipped. Both series repeat the same
  // categories, which must appear once, as the first column.
  const std::string bar = "<c:plotArea><c:layout/><c:barChart><c:barDir val=\"col\"/>" +
                          Series("Sales", {"Q1", "Q2", "Q3", "Q4"}, {"1", "2", "3", "4"}) +
                          Series("Cost", {"Q1", "Q2", "Q3", "Q4"}, {"5", "6", "7", "8"}) +
                          "</c:barChart><c:catAx/></c:plotArea>";
  EXPECT_THAT(Grid(bar), ElementsAre(ElementsAre("항목", "Sales", "Cost"),
                                     ElementsAre("Q1", "1", "5"), ElementsAre("Q2", "2", "6"),
                                     ElementsAre("Q3", "3", "7"), ElementsAre("Q4", "4", "8")));
  // Nameless series, short categories, gaps and a declared count beyond the points.
  const std::string gaps = "<c:plotArea><c:lineChart>" + Series("", {"a"}, {"1", "2"}) +
                           "<c:ser><c:val><c:numRef><c:numCache><c:ptCount val=\"5\"/><c:pt "
                           "idx=\"0\"><c:v>7</c:v></c:pt>"
                           "<c:pt idx=\"2\"><c:v>9</c:v></c:pt><c:pt "
                           "idx=\"2\"><c:v>ignored</c:v></c:pt></c:numCache></c:numRef>"
                           "</c:val></c:ser></c:lineChart></c:plotArea>";
  // The second series declares five points but has only 0 and 2, so the table grows to five rows,
  // and the repeated idx 2 does not replace 9. Only "a" exists as a category; the other rows show
  // their numbers 2 to 5.
  EXPECT_THAT(Grid(gaps),
              ElementsAre(ElementsAre("항목", "계열 1", "계열 2"), ElementsAre("a", "1", "7"),
                          ElementsAre("2", "2", ""), ElementsAre("3", "", "9"),
                          ElementsAre("4", "", ""), ElementsAre("5", "", "")));
}

// Months under years read as "2023 Jan", not as the months alone.
TEST(ChartReader, TwoLevelCategories) {
  // Takes explicit indexes so that the outer level can leave gaps, which a plain list of texts
  // could not express.
  auto pts = [](std::vector<std::pair<int, std::string>> points) {
    std::string out;
    for (const auto& [i, t] : points)
      out += fmt::format("<c:pt idx=\"{}\"><c:v>{}</c:v></c:pt>", i, t);
    return out;
  };
  // The inner level comes first and the years name only points 0 and 2. The formula text beside
  // the cache must not become a point.
  const std::string chart =
      "<c:plotArea><c:barChart><c:ser><c:cat><c:multiLvlStrRef><c:f>S!A1:B4</c:f>"
      "<c:multiLvlStrCache><c:ptCount val=\"4\"/><c:lvl>" +
      pts({{0, "Jan"}, {1, "Feb"}, {2, "Jan"}, {3, "Feb"}}) + "</c:lvl><c:lvl>" +
      pts({{0, "2023"}, {2, "2024"}}) +
      "</c:lvl></c:multiLvlStrCache></c:multiLvlStrRef></c:cat><c:val><c:numRef><c:numCache>" +
      pts({{0, "1"}, {1, "2"}, {2, "3"}, {3, "4"}}) +
      "</c:numCache></c:numRef></c:val></c:ser></c:barChart></c:plotArea>";
  // Points 1 and 3 have no year of their own and take the one before them. The last also lies past
  // the end of the year list, which has three entries.
  EXPECT_THAT(Grid(chart), ElementsAre(ElementsAre("항목", "계열 1"), ElementsAre("2023 Jan", "1"),
                                       ElementsAre("2023 Feb", "2"), ElementsAre("2024 Jan", "3"),
                                       ElementsAre("2024 Feb", "4")));
}

TEST(ChartReader, Formats) {
  // One conversion: the cached text, the format code, the date system and the text expected.
  struct Case {
    const char* value;
    const char* code;
    bool date1904;
    const char* want;
  };
  // Boundaries come in pairs: 60 and 61 around the first usable serial, 2958465 and 2958466 around
  // the last date. Percent signs in quotes, a second section, a time alone and values that are no
  // finite number must leave the text as it was. The 1904 case uses the same 45000 as the 1900 one
  // and lands four years and a day later.
  const Case cases[] = {
      {.value = "0.256", .code = "0.0%", .date1904 = false, .want = "25.6%"},
      {.value = "0.256", .code = "0%", .date1904 = false, .want = "26%"},
      {.value = "0.256", .code = "#,##0.00", .date1904 = false, .want = "0.256"},
      {.value = "0.256", .code = "\"%\"0.00", .date1904 = false, .want = "0.256"},
      {.value = "45000", .code = "yyyy-mm-dd", .date1904 = false, .want = "2023-03-15"},
      {.value = "45000.5",
       .code = "yyyy-mm-dd hh:mm:ss",
       .date1904 = false,
       .want = "2023-03-15 12:00:00"},
      {.value = "45000", .code = "m/d/yyyy", .date1904 = true, .want = "2027-03-16"},
      {.value = "60", .code = "yyyy-mm-dd", .date1904 = false, .want = "60"},
      {.value = "61", .code = "yyyy-mm-dd", .date1904 = false, .want = "1900-03-01"},
      {.value = "2958465", .code = "yyyy-mm-dd", .date1904 = false, .want = "9999-12-31"},
      {.value = "2958466", .code = "yyyy-mm-dd", .date1904 = false, .want = "2958466"},
      {.value = "0.5", .code = "h:mm", .date1904 = false, .want = "0.5"},
      {.value = "45000", .code = "[Red]General;yyyy", .date1904 = false, .want = "45000"},
      {.value = "n/a", .code = "0%", .date1904 = false, .want = "n/a"},
      {.value = "1e400", .code = "0%", .date1904 = false, .want = "1e400"},
      {.value = "1e300", .code = "yyyy", .date1904 = false, .want = "1e300"},
      {.value = "7", .code = "General", .date1904 = false, .want = "7"},
      // General shows the value as the spreadsheet keeps it, not the cache's last digits.
      {.value = "8.200000000000001", .code = "General", .date1904 = false, .want = "8.2"},
      {.value = "16.899999999999999", .code = " general ", .date1904 = false, .want = "16.9"},
      {.value = "0.30000000000000004", .code = "General", .date1904 = false, .want = "0.3"},
      {.value = "1000000", .code = "General", .date1904 = false, .want = "1000000"},
      {.value = "-0", .code = "General", .date1904 = false, .want = "0"},
      {.value = "0.1234567890123456",
       .code = "General",
       .date1904 = false,
       .want = "0.123456789012346"},
      {.value = "n/a", .code = "General", .date1904 = false, .want = "n/a"},
      {.value = "8.200000000000001", .code = "", .date1904 = false, .want = "8.200000000000001"},
      {.value = "8.200000000000001", .code = "0.0", .date1904 = false, .want = "8.200000000000001"},
  };
  // The value and the code are printed on failure, because all the cases share one expectation.
  for (const Case& c : cases) {
    EXPECT_EQ(shownNumber(c.value, c.code, c.date1904), c.want) << c.value << " " << c.code;
  }
  // Codes: a point's own, then the series' labels, then the chart's labels.
  const std::string chart =
      "<c:plotArea><c:pieChart><c:dLbls><c:numFmt formatCode=\"0%\" sourceLinked=\"0\"/></c:dLbls>"
      "<c:ser><c:cat>" +
      Cache("str", {"x", "y"}) +
      "</c:cat><c:val><c:numRef><c:numCache><c:formatCode>General</c:formatCode><c:ptCount "
      "val=\"2\"/>"
      "<c:pt idx=\"0\" formatCode=\"0.0%\"><c:v>0.5</c:v></c:pt><c:pt "
      "idx=\"1\"><c:v>0.25</c:v></c:pt>"
      "</c:numCache></c:numRef></c:val></c:ser></c:pieChart></c:plotArea>";
  // The first point has its own "0.0%". The second finds General in the cache and no labels on the
  // series, so the chart's "0%" applies and 0.25 becomes 25%.
  EXPECT_THAT(Grid(chart), ElementsAre(ElementsAre("항목", "계열 1"), ElementsAre("x", "50.0%"),
                                       ElementsAre("y", "25%")));
  // Values without any named format are General; text categories stay as written, and number
  // categories under General are shown like values.
  const std::string noisy =
      "<c:plotArea><c:radarChart>" +
      Series("s", {"1.50", "x"}, {"8.200000000000001", "4.4000000000000004"}) + "<c:ser><c:cat>" +
      Cache("num", {"2.0000000000000004"}, "General") +
      "</c:cat><c:val><c:numLit><c:pt idx=\"0\"><c:v>0.1</c:v></c:pt>"
      "</c:numLit></c:val></c:ser></c:radarChart></c:plotArea>";
  // "1.50" keeps its zero because text categories carry no code, while General would have made it
  // 1.5. The second series brings only one category, so its list loses to the longer first one,
  // and its missing value is an empty cell.
  EXPECT_THAT(Grid(noisy),
              ElementsAre(ElementsAre("항목", "s", "계열 2"), ElementsAre("1.50", "8.2", "0.1"),
                          ElementsAre("x", "4.4", "")));
  // Scatter charts use xVal and yVal in place of cat and val, and both are read the same way.
  const std::string numbered = "<c:plotArea><c:scatterChart><c:ser><c:xVal>" +
                               Cache("num", {"2.0000000000000004", "3"}, "General") +
                               "</c:xVal><c:yVal>" + Cache("num", {"1", "2"}, "General") +
                               "</c:yVal></c:ser></c:scatterChart></c:plotArea>";
  // The x values carry General, so 2.0000000000000004 shows as 2 in the category column.
  EXPECT_THAT(Grid(numbered), ElementsAre(ElementsAre("항목", "계열 1"), ElementsAre("2", "1"),
                                          ElementsAre("3", "2")));
}

TEST(ChartReader, LimitsAndTitles) {
  // Folds success and failure into one string, so limits and accepted input are checked with the
  // same comparison.
  auto read = [](const std::string& chart) {
    auto c = readChart(ChartPart(chart));
    return c ? std::string("ok") : c.error().message();
  };
  // Indexes start at 0, so 4096 is the first one past the limit and would be the 4097th point.
  EXPECT_EQ(
      read("<c:plotArea><c:barChart><c:ser><c:val><c:numLit><c:pt idx=\"4096\"><c:v>1</c:v></c:pt>"
           "</c:numLit></c:val></c:ser></c:barChart></c:plotArea>"),
      "a chart point past the 4096 this reads");
  // The last index accepted, which makes a table of 4096 rows.
  EXPECT_EQ(
      read("<c:plotArea><c:barChart><c:ser><c:val><c:numLit><c:pt idx=\"4095\"><c:v>1</c:v></c:pt>"
           "</c:numLit></c:val></c:ser></c:barChart></c:plotArea>"),
      "ok");
  // The declared count is refused on its own, without a single point present, because it would
  // size the table.
  EXPECT_EQ(
      read("<c:plotArea><c:barChart><c:ser><c:val><c:numLit><c:ptCount val=\"4097\"/></c:numLit>"
           "</c:val></c:ser></c:barChart></c:plotArea>"),
      "a chart of more than 4096 points");
  // The index does not fit 64 bits, so parsing it fails before the range check is reached.
  EXPECT_EQ(read("<c:plotArea><c:barChart><c:ser><c:val><c:numLit><c:pt "
                 "idx=\"99999999999999999999\"><c:v>1</c:v>"
                 "</c:pt></c:numLit></c:val></c:ser></c:barChart></c:plotArea>"),
            "ok");  // an unreadable index appends
  // The elements are unknown to the parser, which goes down into them in search of points. The
  // nesting must therefore end in an error and not in unbounded recursion.
  std::string deep = "<c:plotArea><c:barChart><c:ser><c:val>";
  for (int i = 0; i < 300; ++i) deep += "<c:x>";
  for (int i = 0; i < 300; ++i) deep += "</c:x>";
  EXPECT_EQ(read(deep + "</c:val></c:ser></c:barChart></c:plotArea>"),
            "nested more than 256 elements deep");

  // Errors get a prefix so that a failed read cannot pass for a title in the comparisons below.
  auto title = [](const std::string& runs) {
    auto c = readChart(ChartPart("<c:title><c:tx><c:rich>" + runs + "</c:rich></c:tx></c:title>"));
    return c ? c->title : "error: " + c.error().message();
  };
  // The blank may stand at the start of the second run, as here, or at the end of the first, as in
  // the next case. Trimming single runs would join the words in both.
  EXPECT_EQ(title("<a:p><a:r><a:t>Sales</a:t></a:r><a:r><a:t> 2024</a:t></a:r></a:p>"),
            "Sales 2024");
  EXPECT_EQ(title("<a:p><a:r><a:t>Sales </a:t></a:r><a:r><a:t>2024</a:t></a:r></a:p>"),
            "Sales 2024");
  // The line break and indentation between the runs are layout of the XML and must not reach the
  // title; only the outer blanks of the text itself are trimmed.
  EXPECT_EQ(title("<a:p><a:r><a:t>  Sales </a:t></a:r>\n  <a:r><a:t>2024 </a:t></a:r></a:p>"),
            "Sales 2024");
  // Lines and paragraphs of a title are apart, as they show.
  EXPECT_EQ(title("<a:p><a:r><a:t>Sales</a:t></a:r></a:p><a:p/><a:p><a:pPr/><a:r><a:t>2024</a:t>"
                  "</a:r></a:p><a:p/>"),
            "Sales 2024");
  // The run already ends in a blank, so the break adds none. The next case has no blank in the
  // text and needs the one from the break.
  EXPECT_EQ(title("<a:p><a:r><a:t>Sales </a:t></a:r><a:br/><a:r><a:t>2024</a:t></a:r></a:p>"),
            "Sales 2024");
  EXPECT_EQ(title("<a:p><a:r><a:t>Sales</a:t></a:r><a:br/><a:r><a:t>2024</a:t></a:r></a:p>"),
            "Sales 2024");
  auto rich = readChart(ChartPart(
      "<c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r><a:r><a:t> 2024</a:t></a:r></a:p>"
      "</c:rich></c:tx></c:title>"));
  ASSERT_TRUE(rich.has_value());
  // A title linked to a cell has a formula beside the cached text. Only the cached text may
  // appear.
  auto formula =
      readChart(ChartPart("<c:title><c:tx><c:strRef><c:f>Sheet1!$B$1</c:f><c:strCache><c:pt "
                          "idx=\"0\"><c:v>Cached</c:v></c:pt>"
                          "</c:strCache></c:strRef></c:tx></c:title>"));
  ASSERT_TRUE(formula.has_value());
  EXPECT_EQ(formula->title, "Cached");
  // Without a title the description is used, but one that is just a file name gives the bare mark.
  chartData untitled;
  EXPECT_EQ(untitled.mark("Revenue"), "(차트: Revenue)");
  EXPECT_EQ(untitled.mark("chart1.png"), "(차트)");
  // The chart's own title wins over the description.
  EXPECT_EQ(rich->mark("Revenue"), "(차트: Sales 2024)");
}

// Two series with different formats, so that one table shows both percent and dates. The same XML
// serves the Word and the slide case, and its first 200 characters serve as the damaged part.
const std::string kQuarterChart = ChartPart(
    "<c:title><c:tx><c:rich><a:p><a:r><a:t>Revenue</a:t></a:r></a:p></c:rich></c:tx></c:title>"
    "<c:plotArea><c:barChart>" +
    Series("Share", {"Q1", "Q2"}, {"0.25", "0.5"}, "0%") +
    Series("Day", {"Q1", "Q2"}, {"45000", "45001"}, "yyyy-mm-dd") + "</c:barChart></c:plotArea>");

TEST(ChartReader, InWordAndPowerPoint) {
  // The placeholder takes the relationship id. The description is the same in all four drawings,
  // so the expected text shows where a chart's own title replaces it.
  const std::string drawing =
      "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"c\" "
      "descr=\"fallback\"/><a:graphic><a:graphicData>"
      "<c:chart r:id=\"{}\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  // One chart for each outcome: readable, without values, missing from the package, and cut off in
  // the middle. All must leave the document readable and in order.
  DocxBuilder d{.body = P("Before") + fmt::format(fmt::runtime(drawing), "rC") +
                        fmt::format(fmt::runtime(drawing), "rEmpty") +
                        fmt::format(fmt::runtime(drawing), "rMissing") +
                        fmt::format(fmt::runtime(drawing), "rDamaged"),
                .rels = {{"rC", "chart", "charts/chart1.xml"},
                         {"rEmpty", "chart", "charts/chart2.xml"},
                         {"rMissing", "chart", "charts/none.xml"},
                         {"rDamaged", "chart", "charts/chart3.xml"}},
                .extra = {{"word/charts/chart1.xml", kQuarterChart},
                          {"word/charts/chart2.xml",
                           ChartPart("<c:plotArea><c:barChart><c:ser/></c:barChart></c:plotArea>")},
                          {"word/charts/chart3.xml", kQuarterChart.substr(0, 200)}}};
  auto doc = ReadDOCX(d.Build());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The chart without values gives a mark alone, while the two that failed add the reason. The
  // message for the damaged part starts with its name, which openChart puts in front of the
  // parser's error.
  EXPECT_EQ(doc->Markdown(),
            "Before\n\n(차트: Revenue)\n\n"
            "| 항목 | Share | Day |\n| --- | --- | --- |\n| Q1 | 25% | 2023-03-15 |\n| Q2 | 50% | "
            "2023-03-16 |\n\n"
            "(차트: fallback)\n\n"
            "(차트: fallback) (읽지 못한 차트: missing part word/charts/none.xml)\n\n"
            "(차트: fallback) (읽지 못한 차트: word/charts/chart3.xml: xml: unterminated value)\n");

  // The extension lists before the graphic carry "uri" attributes of their own.
  const std::string frame =
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"4\" name=\"Chart\" "
      "descr=\"{}\"/><p:cNvGraphicFramePr/><p:nvPr><p:extLst><p:ext "
      "uri=\"{{D42A27DB-BD31-4B8C-83A1-F6EECF244321}}\"/></p:extLst></p:nvPr></p:nvGraphicFramePr>"
      "<p:xfrm><a:off x=\"0\" y=\"{}\"/><a:ext cx=\"10\" cy=\"10\"/></p:xfrm><a:graphic>"
      "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart "
      "r:id=\"{}\"/>"
      "</a:graphicData></a:graphic></p:graphicFrame>";
  // The frames lie at rising y offsets in the order expected below. No relationship is given for
  // rNone, a failure that comes before any part is looked up. The braces doubled in the template
  // come out single once it is formatted.
  PptxBuilder p{.slides = {SpTree(Sp({.ph = "title"}, APara("Charts")) +
                                  fmt::format(fmt::runtime(frame), "chart alt", 0, "rC") +
                                  fmt::format(fmt::runtime(frame), "lost", 100, "rMissing") +
                                  fmt::format(fmt::runtime(frame), "", 200, "rDamaged") +
                                  fmt::format(fmt::runtime(frame), "", 300, "rEmpty") +
                                  fmt::format(fmt::runtime(frame), "", 400, "rNone"))},
                .slide_rels = {{"rC", "chart", "../charts/chart1.xml"},
                               {"rMissing", "chart", "../charts/none.xml"},
                               {"rDamaged", "chart", "../charts/chart3.xml"},
                               {"rEmpty", "chart", "../charts/chart2.xml"}},
                .extra = {{"ppt/charts/chart1.xml", kQuarterChart},
                          {"ppt/charts/chart2.xml", ChartPart("<c:plotArea/>")},
                          {"ppt/charts/chart3.xml", kQuarterChart.substr(0, 200)}}};
  auto deck = ReadPPTX(p.Build());
  ASSERT_TRUE(deck.has_value()) << deck.error().message();
  // Targets such as "../charts/none.xml" are resolved against the slide's folder, so the messages
  // name full part paths. Frames with an empty description give the bare mark. The backslash
  // before _rels is Markdown escaping of the underscore, not part of the path.
  EXPECT_EQ(
      deck->Markdown(),
      "## Charts\n\n(차트: Revenue)\n\n"
      "| 항목 | Share | Day |\n| --- | --- | --- |\n| Q1 | 25% | 2023-03-15 |\n| Q2 | 50% | "
      "2023-03-16 |\n\n"
      "(차트: lost) (읽지 못한 차트: missing part ppt/charts/none.xml)\n\n"
      "(차트) (읽지 못한 차트: ppt/charts/chart3.xml: xml: unterminated value)\n\n"
      "(차트)\n\n"
      "(차트) (읽지 못한 차트: ppt/slides/\\_rels/slide1.xml.rels names no part for rNone)\n");
}

}  // namespace
}  // namespace dovrik::docgen

// The page of the imports as HTML text, without a database or a browser: text from outside stays text,
// nothing is fetched or run, and the page carries what a phone, a printer and a screen reader need.
#include <gtest/gtest.h>

#include "app/report/page.h"

namespace {

using app::PageData;

const std::string kScriptName = "<script>alert(1)</script>_invoice.xml";
const std::string kImgError = "</td><img src=x onerror=alert(1)>";

// A page with hostile text in every place where text from outside goes.
PageData hostilePage() {
  PageData d;
  d.now = 1717171717;
  d.days = 7;
  d.documentColumn = true;
  d.chart = app::chartDays(d.now);
  d.chart.back().imported = 3;
  d.chart.back().failed = 1;
  d.pending.push_back({"it's \"quoted\"_balance.xml", "MVC 4417 din 2014-06-30", "deconturi", kImgError, d.now});
  d.pending.push_back({"-v_balance.xml", "", "deconturi", "x", d.now});
  d.broken.push_back({kScriptName, "run-1", kImgError, d.now});
  d.lastRun = app::RunCounts{"<b>run</b>", d.now, d.now, 3, 0, 1, 0, 0, 1, kImgError};
  d.kinds.push_back({"<i>kind</i>", 4, 3, 12, 1, d.now});
  d.documents.push_back({"", "facturi client", kScriptName, "2", d.now, false});
  d.documents.push_back({"MVC \xff 4417", "deconturi", "bad\xfe.xml", "5", d.now, true});
  // The run lock's row is written by the importer's roles, its application name by any client.
  app::LockHolder holder;
  holder.role = "importmivo";
  holder.application = kScriptName;
  holder.workDir = "/srv/<i>zek</i>/";
  holder.since = d.now - 3600;
  holder.holds = true;
  holder.lastRefused = d.now;
  holder.refusedBy = kImgError;
  holder.refusals = 2;
  d.lockedOut = holder;
  return d;
}

TEST(PageHtml, TextFromOutsideIsEscapedAndInvalidUtf8ShownAsEscapes) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"a & b", "a &amp; b"},
                                         {kScriptName, "&lt;script&gt;alert(1)&lt;/script&gt;_invoice.xml"},
                                         {kImgError, "&lt;/td&gt;&lt;img src=x onerror=alert(1)&gt;"},
                                         {"\"x\" 'y'", "&quot;x&quot; &#39;y&#39;"},
                                         {"bad\xff.xml", "bad\\xFF.xml"},
                                         {"bell\a", "bell\\x07"},
                                         {"two\nlines", "two\nlines"},
                                         {"MVC 4417 din 2014-06-30", "MVC 4417 din 2014-06-30"}})
    EXPECT_EQ(app::htmlText(c.in), c.out) << c.in;
}

TEST(PageHtml, HostileNamesAndMessagesNeverBecomeMarkup) {
  const std::string html = app::pageHtml(hostilePage());
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>run"), std::string::npos);
  EXPECT_EQ(html.find("<i>kind"), std::string::npos);
  EXPECT_EQ(html.find("<i>zek"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;_invoice.xml"), std::string::npos);
  EXPECT_NE(html.find("&lt;/td&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(html.find("bad\\xFE.xml"), std::string::npos);
  EXPECT_NE(html.find("MVC \\xFF 4417"), std::string::npos);
  // The requeue command quotes the name for the shell, and the quotes are HTML text.
  EXPECT_NE(html.find("importmivo requeue &#39;it&#39;\\&#39;&#39;s &quot;quoted&quot;_balance.xml&#39;"),
            std::string::npos);
  // A name that starts with a dash is given with its folder, never read as an option.
  EXPECT_NE(html.find("importmivo requeue &#39;FisiereCuEroare/-v_balance.xml&#39;"), std::string::npos);
}

// Runs that cannot start come before everything else, in red, with who holds the lock.
TEST(PageHtml, RunsThatCannotStartComeFirst) {
  const std::string html = app::pageHtml(hostilePage());
  const std::size_t locked = html.find("<div class=\"alert\"><strong>Rularile nu pot porni</strong>");
  ASSERT_NE(locked, std::string::npos);
  EXPECT_EQ(locked, html.find("<div class=\"alert\">"));
  EXPECT_NE(html.find("2 rulari refuzate"), std::string::npos);
  EXPECT_NE(html.find("rolul importmivo, aplicatia &lt;script&gt;"), std::string::npos);
  PageData calm = hostilePage();
  calm.lockedOut.reset();
  EXPECT_EQ(app::pageHtml(calm).find("Rularile nu pot porni"), std::string::npos);
}

TEST(PageHtml, ForbidsScriptsAndOutsideResourcesAndFitsPhoneAndPaper) {
  const std::string html = app::pageHtml(hostilePage());
  EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
                      "'unsafe-inline'; img-src data:"),
            std::string::npos);
  for (const char* outside : {"http:", "https:", "//", "src=\"", "href=", "url(", "@import", "<link", "<iframe"})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  EXPECT_NE(html.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(html.find("@media print"), std::string::npos);
  EXPECT_NE(html.find("size:A4"), std::string::npos);
  EXPECT_NE(html.find("overflow-x:auto"), std::string::npos);
}

TEST(PageHtml, ChartIsAnImageWithTitleDescriptionAndAHiddenTableOfItsValues) {
  const std::string html = app::pageHtml(hostilePage());
  EXPECT_NE(html.find("role=\"img\""), std::string::npos);
  EXPECT_NE(html.find("<title id=\"grafic-titlu\">"), std::string::npos);
  EXPECT_NE(html.find("<desc id=\"grafic-desc\">"), std::string::npos);
  EXPECT_NE(html.find("<table class=\"sr\">"), std::string::npos);
  EXPECT_NE(html.find(": 3 importate; 0 deja importate; 0 nerecunoscute; 1 cu eroare;"), std::string::npos);
}

TEST(PageHtml, ChartCoversThirtyLocalDaysEndingToday) {
  const std::vector<app::DayCounts> days = app::chartDays(1717171717);  // 2024-05-31 in most time zones
  ASSERT_EQ(days.size(), 30u);
  for (std::size_t i = 1; i < days.size(); ++i) EXPECT_LT(days[i - 1].day, days[i].day);
}

TEST(PageHtml, AnEmptyJournalSaysSoInsteadOfEmptyTables) {
  PageData d;
  d.now = 1717171717;
  d.chart = app::chartDays(d.now);
  const std::string html = app::pageHtml(d);
  EXPECT_NE(html.find("Nimic de rezolvat"), std::string::npos);
  EXPECT_NE(html.find("Jurnalul nu are nicio rulare."), std::string::npos);
  EXPECT_NE(html.find("Niciun document importat"), std::string::npos);
}

}  // namespace

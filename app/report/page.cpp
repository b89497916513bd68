/*
 * Renders the status page as one self-contained HTML document: inline CSS, an inline SVG chart,
 * and a Content-Security-Policy meta tag that loads nothing from outside. pageHtml joins the
 * sections in a fixed order: things to resolve, the last run, the daily chart, kinds, documents.
 * Each section is built from PageData by its own function, and journal text goes through htmlText
 * before it enters markup. writePage reads PageData from the database and writes the page
 * atomically. A failure while reading returns a Failure and writes nothing.
 */
#include "app/report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/journal/fate.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/text.h"

namespace app {
namespace {

// The fates of the chart, bottom up, with their colours.
struct ChartFate {
  const char* label;
  const char* colour;
  // A pointer to a DayCounts member. This one table drives the bar heights, the totals, the legend
  // and the hidden table alike.
  std::uint64_t DayCounts::*count;
};
// Order matters: bars stack from the first entry at the bottom, and chartTable's column headings
// follow the same order.
constexpr std::array<ChartFate, 4> kChartFates{{{"importate", "#2e7d32", &DayCounts::imported},
                                                {"deja importate", "#90a4ae", &DayCounts::alreadyImported},
                                                {"nerecunoscute", "#f9a825", &DayCounts::unrecognised},
                                                {"cu eroare", "#c62828", &DayCounts::failed}}};

// Inline, since the page's policy admits inline styles only. The sr class hides the chart's table
// from view but not from screen readers. The print rules fit A4 and keep rows, alerts and tiles
// unsplit.
constexpr const char* kStyle = R"(
:root{color-scheme:light;--ink:#1f2933;--muted:#5f6b7a;--line:#d9dee5;--soft:#f4f6f8;--bad:#c62828;--ok:#2e7d32;--warn:#b26a00}
*{box-sizing:border-box}
body{margin:0;font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--ink);background:#fff}
main{max-width:72rem;margin:0 auto;padding:1rem}
h1{font-size:1.6rem;margin:.2rem 0}
h2{font-size:1.2rem;margin:2rem 0 .6rem;padding-bottom:.3rem;border-bottom:2px solid var(--line)}
.muted,.note{color:var(--muted);font-size:.9rem}
.scroll{overflow-x:auto;-webkit-overflow-scrolling:touch}
table{border-collapse:collapse;width:100%;font-size:.92rem}
th,td{text-align:left;padding:.4rem .6rem;border-bottom:1px solid var(--line);vertical-align:top}
th{background:var(--soft);font-weight:600;white-space:nowrap}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
td.t{white-space:nowrap}
tbody tr:nth-child(even){background:#fafbfc}
.reason{white-space:pre-wrap;overflow-wrap:anywhere;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.85rem;margin:0}
code{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.85rem;background:var(--soft);padding:.1rem .3rem;border-radius:3px;white-space:pre-wrap;overflow-wrap:anywhere}
.alert{border-left:6px solid var(--bad);background:#fdecea;padding:.6rem 1rem;margin:.6rem 0;border-radius:4px}
.warn{border-left:6px solid var(--warn);background:#fff4e0;padding:.6rem 1rem;margin:.6rem 0;border-radius:4px}
.good{border-left:6px solid var(--ok);background:#e8f5e9;padding:.6rem 1rem;margin:.6rem 0;border-radius:4px}
.tiles{display:flex;flex-wrap:wrap;gap:.6rem;margin:.6rem 0;padding:0;list-style:none}
.tiles li{flex:1 1 8rem;background:var(--soft);border-radius:6px;padding:.5rem .8rem;border-top:4px solid var(--line)}
.tiles b{display:block;font-size:1.6rem;line-height:1.2;font-variant-numeric:tabular-nums}
.legend{display:flex;flex-wrap:wrap;gap:1rem;margin:.4rem 0;padding:0;list-style:none;font-size:.9rem}
.swatch{display:inline-block;width:.9rem;height:.9rem;border-radius:2px;margin-right:.35rem;vertical-align:-.1rem}
svg.chart{width:100%;height:auto;max-height:22rem;display:block}
.sr{position:absolute;width:1px;height:1px;padding:0;margin:-1px;overflow:hidden;clip:rect(0,0,0,0);white-space:nowrap;border:0}
.voided{color:var(--muted);text-decoration:line-through}
@media (max-width:40rem){body{font-size:15px}main{padding:.6rem}.tiles b{font-size:1.3rem}}
@media print{
 @page{size:A4;margin:12mm}
 body{font-size:10pt}
 main{max-width:none;padding:0}
 .scroll{overflow:visible}
 h2{break-after:avoid}
 tr,.alert,.warn,.good,.tiles li,svg{break-inside:avoid}
 *{-webkit-print-color-adjust:exact;print-color-adjust:exact}
}
)";

// Escapes the five characters special in text and in single- or double-quoted attributes. Every
// other byte, non-ASCII included, passes through.
std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  return out;
}

// An absent time shows as a dash.
std::string when(std::optional<std::time_t> t) { return t ? util::localTime(*t) : std::string("-"); }

// "3 zile", "5 ore", "12 minute": how long ago, in its largest unit.
std::string age(std::time_t from, std::time_t now) {
  // A clock that went back gives 0 rather than a wrapped unsigned difference. 90000 seconds gives
  // 1 day, 7200 gives 2 hours, and under a minute s / 60 is 0 minutes.
  const std::uint64_t s = now > from ? static_cast<std::uint64_t>(now - from) : 0;
  if (s >= 86400) return util::counted(s / 86400, "zi", "zile");
  if (s >= 3600) return util::counted(s / 3600, "ora", "ore");
  return util::counted(s / 60, "minut", "minute");
}

// A name as a shell takes it: quoted unless it is made of safe characters only.
std::string shellWord(const std::string& name) {
  // An empty name, or any character outside letters, digits and . _ - + , @, forces quoting.
  // Inside single quotes each quote becomes '\'' (close, escaped quote, reopen), so it's becomes
  // 'it'\''s'.
  const bool safe = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@';
  });
  if (safe) return name;
  std::string quoted = "'";
  for (const char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The name as the requeue command takes it: one that starts with a dash would be read as an option, so
// it is given with its folder (requeue takes FisiereCuEroare/NAME too).
std::string requeueWord(const std::string& name) {
  // The folder is joined before quoting, so the path stays one shell word.
  return shellWord(name.starts_with('-') ? fmt::format("{}/{}", folderName(Folder::Failed), name) : name);
}

std::string cell(std::string_view text, const char* cls = nullptr) {
  // text goes in as given: callers escape it with htmlText or pass markup they built themselves.
  return cls ? fmt::format("<td class=\"{}\">{}</td>", cls, text) : fmt::format("<td>{}</td>", text);
}

std::string numberCell(std::uint64_t n) { return cell(std::to_string(n), "n"); }

std::string tableHead(std::initializer_list<std::string_view> columns) {
  std::string head = "<thead><tr>";
  for (const std::string_view c : columns)
    head += c.starts_with('#') ? fmt::format("<th class=\"n\" scope=\"col\">{}</th>", c.substr(1))
                               : fmt::format("<th scope=\"col\">{}</th>", c);
  return head + "</tr></thead>";
}

std::string pendingSection(const PageData& d) {
  if (d.pending.empty()) return {};
  std::string html = fmt::format(
      "<div class=\"alert\"><strong>{} in {}/</strong>: nu au fost importate. Dupa ce cauza e "
      "rezolvata, comanda din dreptul fiecaruia il pune inapoi in directorul de lucru.</div>",
      util::counted(d.pending.size(), "fisier cu eroare", "fisiere cu eroare"), folderName(Folder::Failed));
  html += "<div class=\"scroll\"><table>" + tableHead({"Document", "Fel", "Cand", "Motiv", "Comanda"}) + "<tbody>";
  // Shows the document number when known, with the file name muted under it, otherwise the file
  // name alone. The command is shell-quoted first and HTML-escaped after, so the screen shows the
  // quoted word as a shell takes it.
  for (const PendingFile& p : d.pending)
    html += "<tr>" +
            cell(htmlText(p.document.empty() ? p.file : p.document) +
                 (p.document.empty() ? "" : "<br><span class=\"muted\">" + htmlText(p.file) + "</span>")) +
            cell(htmlText(p.kind)) + cell(when(p.when), "t") +
            cell("<p class=\"reason\">" + htmlText(p.reason.empty() ? "(fara rand in jurnalul de erori)" : p.reason) +
                 "</p>") +
            cell("<code>importmivo requeue " + htmlText(requeueWord(p.file)) + "</code>") + "</tr>";
  return html + "</tbody></table></div>";
}

std::string brokenSection(const PageData& d) {
  if (d.broken.empty()) return {};
  std::string html = fmt::format(
      "<div class=\"alert\"><strong>O rulare s-a intrerupt</strong> cu {} in lucru; raman in directorul de lucru "
      "pentru rularea urmatoare.</div>",
      util::counted(d.broken.size(), "fisier", "fisiere"));
  html += "<div class=\"scroll\"><table>" + tableHead({"Fisier", "Cand", "Rulare", "Motiv"}) + "<tbody>";
  for (const BrokenFile& b : d.broken)
    html += "<tr>" + cell(htmlText(b.file)) + cell(when(b.when), "t") + cell(htmlText(b.run)) +
            cell("<p class=\"reason\">" + htmlText(b.reason) + "</p>") + "</tr>";
  return html + "</tbody></table></div>";
}

std::string waitingSection(const PageData& d) {
  // With no oldest time known, age() gets now twice and reports 0 minutes.
  if (d.waiting == 0) return {};
  return fmt::format(
      "<div class=\"warn\"><strong>{} in directorul de lucru</strong>; cel mai vechi asteapta de {}.</div>",
      util::counted(d.waiting, "fisier asteapta", "fisiere asteapta"), age(d.oldestWaiting.value_or(d.now), d.now));
}

// Before anything: a work folder that could not be read may hide any number of files.
std::string workFolderSection(const PageData& d) {
  if (d.workFolderUnread.empty()) return {};
  // htmlText escapes the whole line, the path and the reason together.
  return "<div class=\"alert\"><strong>" + htmlText(workFolderUnreadLine(d.workDir, d.workFolderUnread)) +
         "</strong><p>Pagina nu poate arata fisierele care asteapta. Verificati calea din configurare si "
         "drepturile utilizatorului care ruleaza importmivo.</p></div>";
}

// First of all: runs that cannot start import nothing, whatever else the page says.
std::string lockedOutSection(const PageData& d) {
  if (!d.lockedOut) return {};
  const LockHolder& h = *d.lockedOut;
  // The optional parts fall away when empty: no since time drops that clause, and an empty
  // refusedBy drops the parentheses. A single refusal takes the singular verb.
  return fmt::format(
      "<div class=\"alert\"><strong>Rularile nu pot porni</strong>: o alta rulare tine baza de date blocata{}; "
      "{} {}, ultima la {}{}. Nu se importa nimic pana cand blocarea se elibereaza.<p class=\"reason\">Tine "
      "blocarea: {}</p><p>Administratorul vede cine o tine cu <code>importmivo check</code>; o rulare blocata se "
      "opreste (<code>systemctl stop</code>), iar doua instante nu impart aceeasi schema.</p></div>",
      h.since ? " din " + when(h.since) : std::string(), util::counted(h.refusals, "rulare", "rulari"),
      h.refusals == 1 ? "refuzata" : "refuzate", when(h.lastRefused),
      h.refusedBy.empty() ? std::string() : " (" + htmlText(h.refusedBy) + ")", htmlText(holderText(h)));
}

// While the journal lacks the last durable run, runs import nothing.
std::string behindSection(const PageData& d) {
  if (!d.behind) return {};
  // d.behind carries the end time of the run the journal lost and the count of files it moved to
  // the processed folder.
  return fmt::format(
      "<div class=\"alert\"><strong>Baza de date s-a intors in timp</strong> (o restaurare sau o comutare pe "
      "alt server a pierdut inregistrari): jurnalul nu mai are rularea din {}, care a mutat {} in "
      "{}/. Rularile nu importa nimic pana cand <code>importmivo reconcile</code> arata "
      "fisierele pierdute si <code>importmivo reconcile --requeue</code> le pune inapoi in directorul de "
      "lucru.</div>",
      when(d.behind->ended), util::counted(d.behind->moved, "fisier", "fisiere"), folderName(Folder::Processed));
}

std::string attentionSection(const PageData& d) {
  // Most urgent first: locked out, unreadable work folder, database behind, failed files, broken
  // run, waiting files. The all-clear box shows only when all six come back empty.
  std::string body = lockedOutSection(d) + workFolderSection(d) + behindSection(d) + pendingSection(d) +
                     brokenSection(d) + waitingSection(d);
  if (body.empty())
    body = "<div class=\"good\">Nimic de rezolvat: niciun fisier cu eroare, niciun fisier in asteptare.</div>";
  return "<section><h2 id=\"de-rezolvat\">De rezolvat</h2>" + body + "</section>";
}

std::string tile(const char* label, std::uint64_t n, const char* colour) {
  // The colour sets only the top border. The four fates the chart also shows use the chart's
  // colours.
  return fmt::format("<li style=\"border-top-color:{}\"><b>{}</b>{}</li>", colour, n, label);
}

std::string lastRunEnd(const RunCounts& c) {
  // An interruption outranks failures: a run with both shows only the interruption box.
  if (c.interrupted > 0)
    return "<div class=\"alert\"><strong>S-a intrerupt.</strong><p class=\"reason\">" + htmlText(c.interruption) +
           "</p></div>";
  if (c.failed > 0)
    return fmt::format("<div class=\"warn\"><strong>Incheiata, cu {}.</strong></div>",
                       util::counted(c.failed, "fisier cu eroare", "fisiere cu eroare"));
  return "<div class=\"good\"><strong>Incheiata fara erori.</strong></div>";
}

std::string lastRunSection(const PageData& d) {
  std::string html = "<section><h2 id=\"ultima-rulare\">Ultima rulare</h2>";
  // With no run in the journal the section is a single sentence.
  if (!d.lastRun) return html + "<p>Jurnalul nu are nicio rulare.</p></section>";
  const RunCounts& c = *d.lastRun;
  html += fmt::format("<p>{} &ndash; {} <span class=\"muted\">(rularea {})</span></p>", when(c.started),
                      when(c.finished), htmlText(c.run));
  html += lastRunEnd(c) + "<ul class=\"tiles\">" + tile("importate", c.imported, "#2e7d32") +
          tile("cu eroare", c.failed, "#c62828") + tile("nerecunoscute", c.unrecognised, "#f9a825") +
          tile("deja importate", c.alreadyImported, "#90a4ae") + tile("neadmise", c.notAdmitted, "#6a7f99");
  // The interrupted tile appears only when some file was interrupted.
  if (c.interrupted > 0) html += tile("intrerupte", c.interrupted, "#c62828");
  return html + "</ul></section>";
}

std::uint64_t dayTotal(const DayCounts& c) {
  std::uint64_t n = 0;
  // Sums only the members kChartFates names, so files not admitted add nothing to a day's height.
  for (const ChartFate& f : kChartFates) n += c.*f.count;
  return n;
}

// The top of the scale: four steps of 1, 2 or 5 times a power of ten, reaching the largest day.
std::uint64_t scaleTop(const std::vector<DayCounts>& days) {
  // Tries 4, 8, 20, 40, 80, 200 and so on in turn. A busiest day of 13 gives 20, with grid labels
  // 0, 5, 10, 15, 20. With no files at all the top is 4, so the heights never divide by zero.
  std::uint64_t most = 0;
  for (const DayCounts& c : days) most = std::max(most, dayTotal(c));
  for (std::uint64_t power = 1;; power *= 10)
    for (const std::uint64_t step : {1, 2, 5})
      if (4 * step * power >= most) return 4 * step * power;
}

std::string chartBars(const std::vector<DayCounts>& days, std::uint64_t top) {
  // Coordinates in the 740 by 240 viewBox of chartSection: a 44-unit margin on the left for the
  // scale labels, 10 on top, and 680 by 200 for the plot.
  constexpr double kLeft = 44, kTop = 10, kWidth = 680, kHeight = 200;
  const double slot = kWidth / static_cast<double>(days.size());
  std::string svg;
  for (int i = 0; i <= 4; ++i) {
    // Line i sits i quarters up from the baseline, labelled top*i/4. Every top scaleTop picks is a
    // multiple of 4, so the integer division is exact.
    const double y = kTop + kHeight - kHeight * i / 4;
    svg += fmt::format("<line x1=\"{}\" x2=\"{}\" y1=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#d9dee5\"/>", kLeft,
                       kLeft + kWidth, y, y);
    svg += fmt::format("<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>", kLeft - 6, y + 4, top * i / 4);
  }
  for (std::size_t i = 0; i < days.size(); ++i) {
    // A bar starts 15% into its day's slot and spans 70% of it, leaving equal gaps on each side.
    // With 30 days a slot is about 22.7 units.
    const double x = kLeft + slot * static_cast<double>(i) + slot * 0.15;
    double y = kTop + kHeight;
    for (const ChartFate& f : kChartFates) {
      const double h = kHeight * static_cast<double>(days[i].*f.count) / static_cast<double>(top);
      // Fates with no files draw nothing. The others stack upward, each height subtracted from y
      // in turn.
      if (h <= 0) continue;
      y -= h;
      svg += fmt::format("<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\"/>", x, y,
                         slot * 0.7, h, f.colour);
    }
    // Dates go under the first day, every fifth day and the last day, so labels don't crowd. day
    // is read as YYYY-MM-DD: characters 8-9 and 5-6 make DD.MM.
    if (i % 5 == 4 || i + 1 == days.size() || i == 0)
      svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{}</text>", x + slot * 0.35,
                         kTop + kHeight + 18, days[i].day.substr(8, 2) + "." + days[i].day.substr(5, 2));
  }
  return svg;
}

// The bars' numbers as a table, hidden by the sr class for screen readers, which the SVG
// description points to.
std::string chartTable(const std::vector<DayCounts>& days) {
  std::string html = "<table class=\"sr\"><caption>Fisiere pe zi, dupa soarta</caption>" +
                     tableHead({"Ziua", "#importate", "#deja importate", "#nerecunoscute", "#cu eroare"}) + "<tbody>";
  for (const DayCounts& c : days) {
    html += "<tr>" + cell(c.day);
    for (const ChartFate& f : kChartFates) html += numberCell(c.*f.count);
    html += "</tr>";
  }
  return html + "</tbody></table>";
}

std::string chartSection(const PageData& d) {
  std::uint64_t totals[kChartFates.size()] = {};
  // Per-fate totals over all chart days feed both the legend and the SVG description, so the two
  // agree.
  for (const DayCounts& c : d.chart)
    for (std::size_t f = 0; f < kChartFates.size(); ++f) totals[f] += c.*kChartFates[f].count;
  std::string desc = fmt::format("De la {} la {}:", d.chart.front().day, d.chart.back().day);
  std::string legend = "<ul class=\"legend\" aria-hidden=\"true\">";
  for (std::size_t f = 0; f < kChartFates.size(); ++f) {
    desc += fmt::format(" {} {};", totals[f], kChartFates[f].label);
    legend += fmt::format("<li><span class=\"swatch\" style=\"background:{}\"></span>{} ({})</li>",
                          kChartFates[f].colour, kChartFates[f].label, totals[f]);
  }
  // The legend is hidden from assistive technology because the description already gives the same
  // totals. The title and description are tied to the SVG through aria-labelledby.
  return fmt::format(
      "<section><h2 id=\"grafic\">Fisierele ultimelor {} zile</h2>{}</ul><svg class=\"chart\" viewBox=\"0 0 740 240\" "
      "role=\"img\" aria-labelledby=\"grafic-titlu grafic-desc\" font-size=\"11\" fill=\"#5f6b7a\"><title "
      "id=\"grafic-titlu\">Fisiere pe zi, dupa soarta, in ultimele {} zile</title><desc id=\"grafic-desc\">{} tabelul "
      "urmator da fiecare zi.</desc>{}</svg>{}</section>",
      kChartDays, legend, kChartDays, desc, chartBars(d.chart, scaleTop(d.chart)), chartTable(d.chart));
}

std::string kindsSection(const PageData& d) {
  std::string html = fmt::format("<section><h2 id=\"feluri\">Pe feluri de fisiere, ultimele {}</h2>",
                                 util::counted(static_cast<std::uint64_t>(d.days), "zi", "zile"));
  if (d.kinds.empty()) return html + "<p>Niciun fisier in aceasta perioada.</p></section>";
  html += "<div class=\"scroll\"><table>" +
          tableHead({"Fel", "#Fisiere", "#Importate", "#Randuri", "#Cu eroare", "Ultimul fisier"}) + "<tbody>";
  for (const KindCounts& k : d.kinds)
    html += "<tr>" + cell(k.kind.empty() ? "(nerecunoscut)" : htmlText(k.kind)) + numberCell(k.files) +
            numberCell(k.imported) + numberCell(k.rows) + numberCell(k.failed) + cell(when(k.last), "t") + "</tr>";
  return html +
         "</tbody></table></div><p class=\"note\">Jurnalul nu pastreaza cat a durat importul fiecarui fisier, asa ca "
         "ultima coloana arata cand a fost tratat ultimul fisier de acest fel. Durata rularilor este in raportul "
         "(--report) si in metricile (--metrics) programului.</p></section>";
}

std::string documentsSection(const PageData& d) {
  std::string html = fmt::format("<section><h2 id=\"documente\">Documente importate, ultimele {}</h2>",
                                 util::counted(static_cast<std::uint64_t>(d.days), "zi", "zile"));
  if (d.documents.empty()) return html + "<p>Niciun document importat in aceasta perioada.</p></section>";
  html += fmt::format("<p class=\"muted\">{}, cele mai noi primele. Cautati un numar cu Ctrl+F.{}</p>",
                      util::counted(d.documents.size(), "document", "documente"),
                      d.documentColumn ? "" : " Jurnalul nu pastreaza numarul documentului: se arata fisierul.");
  html += "<div class=\"scroll\"><table>" + tableHead({"Document", "Fel", "Fisier", "#Randuri", "Cand"}) + "<tbody>";
  for (const ImportedDocument& doc : d.documents)
    html += std::string(doc.voided ? "<tr class=\"voided\" title=\"anulat: repus pentru reimport\">" : "<tr>") +
            cell(htmlText(doc.document.empty() ? doc.file : doc.document)) + cell(htmlText(doc.kind)) +
            cell(htmlText(doc.file)) + cell(htmlText(doc.rows), "n") + cell(when(doc.when), "t") + "</tr>";
  return html + "</tbody></table></div></section>";
}

}  // namespace

// The text is made printable first and escaped after, so whatever printable produces is escaped
// too.
std::string htmlText(std::string_view s) { return escaped(util::printable(s, true)); }

std::string pageHtml(const PageData& d) {
  // The policy forbids scripts, external resources, forms and base changes, allowing only the
  // inline style and data: images.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"ro\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "img-src data:; base-uri 'none'; form-action 'none'\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"robots\" content=\"noindex\"><title>Importuri Mivo</title><style>";
  html += kStyle;
  html += fmt::format(
      "</style></head><body><main><h1>Importuri Mivo</h1><p class=\"muted\">Pagina scrisa la {}. "
      "Se rescrie dupa fiecare rulare.</p>",
      util::localTime(d.now));
  html += attentionSection(d) + lastRunSection(d) + chartSection(d) + kindsSection(d) + documentsSection(d);
  return html + "</main></body></html>\n";
}

std::string workFolderUnreadLine(const std::string& workDir, const std::string& why) {
  // The path is made printable only: workFolderSection escapes the whole line.
  return fmt::format("directorul de lucru {} nu a putut fi citit: {}", util::printable(workDir), why);
}

util::Expected<PageWritten> writePage(const std::string& path, const std::string& conninfo, const std::string& workDir,
                                      const std::string& stateDir, int days, mode_t mode) {
  PageData data;
  // The connection lives only inside the try. A failed connection or query becomes a Failure and
  // leaves any existing page untouched.
  try {
    pg::Connection conn = pg::Connection::open(conninfo);
    data = readPageData(conn, util::withSlash(workDir), stateDir, days, std::time(nullptr));
  } catch (const std::exception& e) {
    return util::Failure{util::printable(e.what(), true)};
  }
  if (auto written = util::writeAtomically(path, pageHtml(data), mode); !written) return written.error();
  // An unreadable work folder still gives a page. Its reason comes back in PageWritten along with
  // success.
  return PageWritten{data.workFolderUnread};
}

}  // namespace app

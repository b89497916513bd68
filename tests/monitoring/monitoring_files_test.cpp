// The Grafana dashboard and the Prometheus rules of contrib/ name only metrics, labels and label values
// that the program writes: the written ones are taken from the metrics text of a run that handled a file
// of every kind (app::metricsText, what --metrics writes). Runs without a database and without promtool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/report/metrics.h"
#include "support/testing.h"

namespace {

using testing_support::readFile;
using testing_support::sourceDir;
using Faults = std::vector<std::string>;

// Labels that Prometheus adds when it scrapes node_exporter.
const std::set<std::string> kScrapeLabels = {"instance", "job"};
// A label whose values the operator chooses (--instance NAME): any value is one the program may write.
const std::string kInstanceLabel = "importmivo_instance";

// What the program writes: every family with its labels and their values.
struct Written {
  std::map<std::string, std::map<std::string, std::set<std::string>>> families;

  bool hasLabel(const std::string& family, const std::string& label) const {
    return kScrapeLabels.count(label) > 0 || families.at(family).count(label) > 0;
  }
};

// A run that handled one file of every kind, as --metrics writes it.
std::string metricsOfARealRun() {
  app::RunRecord r;
  r.started = std::chrono::system_clock::now();
  r.finished = r.started + std::chrono::seconds(3);
  for (std::size_t l = 0; l < app::kFileLists; ++l) {
    app::FileOutcome f;
    f.name = fmt::format("f{}.xml", l);
    f.list = static_cast<app::FileList>(l);
    f.fate = f.list == app::FileList::Unrecognised ? app::Fate::Unrecognised : app::Fate::Imported;
    r.files.push_back(f);
  }
  r.listed = r.files.size();
  return app::metricsText(r, app::Waiting{}, "", "firma1");
}

Written parseExposition(const std::string& text) {
  Written w;
  const std::regex typeLine(R"(# TYPE (\w+) \w+)"), sampleLine(R"((\w+)(\{(.*)\})? \S+)");
  const std::regex pair(R"((\w+)=\"([^\"]*)\")");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, typeLine)) w.families[m[1]];
    if (line.empty() || line[0] == '#' || !std::regex_match(line, m, sampleLine)) continue;
    const std::string labels = m[3];
    for (std::sregex_iterator it(labels.begin(), labels.end(), pair), end; it != end; ++it)
      w.families[m[1]][(*it)[1]].insert((*it)[2]);
  }
  return w;
}

const Written& written() {
  static const Written w = parseExposition(metricsOfARealRun());
  return w;
}

// The values a matcher's value stands for: itself, or the alternatives of a plain `a|b` regular
// expression. Nothing when it is a Grafana variable or any other regular expression.
std::vector<std::string> matchedValues(const std::string& op, const std::string& value) {
  if (value.find('$') != std::string::npos) return {};
  const bool regex = op == "=~" || op == "!~";
  if (regex && !std::regex_match(value, std::regex(R"([\w|]+)"))) return {};
  std::vector<std::string> values;
  std::istringstream in(value);
  for (std::string v; std::getline(in, v, regex ? '|' : '\0');) values.push_back(v);
  return values;
}

// Faults of one selector's matchers, `{folder="failed", instance=~"$instance"}` without the braces.
void checkMatchers(const std::string& family, const std::string& matchers, Faults& faults) {
  const std::regex matcher(R"re((\w+)\s*(=~|!~|!=|=)\s*(?:"([^"]*)"|'([^']*)'))re");
  for (std::sregex_iterator it(matchers.begin(), matchers.end(), matcher), end; it != end; ++it) {
    const std::string label = (*it)[1], op = (*it)[2], value = (*it)[3].matched ? (*it)[3] : (*it)[4];
    if (!written().hasLabel(family, label)) {
      faults.push_back(family + " has no label " + label);
      continue;
    }
    if (kScrapeLabels.count(label) > 0 || label == kInstanceLabel) continue;
    for (const std::string& v : matchedValues(op, value))
      if (written().families.at(family).at(label).count(v) == 0)
        faults.push_back(family + "{" + label + "} is never \"" + v + "\"");
  }
}

// True when some family the program writes has the label `name`.
bool isWrittenLabel(const std::string& name) {
  for (const auto& [family, labels] : written().families)
    if (labels.count(name) > 0) return true;
  return false;
}

// The families that `text` names, with a fault for every name, label or value the program does not write.
std::set<std::string> familiesNamed(const std::string& text, Faults& faults) {
  std::set<std::string> named;
  const std::regex selector(R"re(\b(importmivo_\w*)(\s*\{([^}]*)\})?)re");
  for (std::sregex_iterator it(text.begin(), text.end(), selector), end; it != end; ++it) {
    const std::string family = (*it)[1];
    if (isWrittenLabel(family)) continue;  // importmivo_instance, as label_values() names it
    if (written().families.count(family) == 0) {
      faults.push_back("the program writes no " + family);
      continue;
    }
    named.insert(family);
    checkMatchers(family, (*it)[3], faults);
  }
  return named;
}

bool anyHasLabel(const std::set<std::string>& families, const std::string& label) {
  if (kScrapeLabels.count(label) > 0) return true;
  for (const std::string& f : families)
    if (written().hasLabel(f, label)) return true;
  return false;
}

// Faults of one query: its names, its matchers, and the labels it groups by or a legend or template
// shows (`by (kind)`, `{{kind}}`, `{{ $labels.instance }}`), which must be labels of a family it names.
// A query that names no metric of the program is a fault too.
Faults faultsOf(const std::string& query, const std::string& shown = "") {
  Faults faults;
  const std::set<std::string> named = familiesNamed(query, faults);
  if (named.empty() && faults.empty()) faults.push_back("no metric of the program in: " + query);
  const std::regex grouping(R"(\b(?:by|without)\s*\(([^)]*)\))"), word(R"(\w+)");
  const std::regex legend(R"(\{\{\s*(\w+)\s*\}\})"), templateLabel(R"(\$labels\.(\w+))");
  std::vector<std::string> labels;
  for (std::sregex_iterator it(query.begin(), query.end(), grouping), end; it != end; ++it) {
    const std::string list = (*it)[1];
    for (std::sregex_iterator w(list.begin(), list.end(), word); w != end; ++w) labels.push_back((*w)[0]);
  }
  // The words of Go templates ({{ with $labels.x }} ... {{ end }}) name no label.
  const std::set<std::string> templateWords = {"end", "else"};
  for (const std::regex* r : {&legend, &templateLabel})
    for (std::sregex_iterator it(shown.begin(), shown.end(), *r), end; it != end; ++it)
      if (templateWords.count((*it)[1]) == 0) labels.push_back((*it)[1]);
  for (const std::string& label : labels)
    if (!anyHasLabel(named, label)) faults.push_back("no metric of `" + query + "` has the label " + label);
  return faults;
}

nlohmann::json dashboard() { return nlohmann::json::parse(readFile(sourceDir() + "/contrib/grafana/importmivo.json")); }

// Every object of `j` (itself included) that has the member `key`.
void objectsWith(const nlohmann::json& j, const char* key, std::vector<nlohmann::json>& out) {
  if (j.is_object() && j.contains(key)) out.push_back(j);
  if (j.is_structured())
    for (const auto& child : j) objectsWith(child, key, out);
}
std::vector<nlohmann::json> objectsWith(const nlohmann::json& j, const char* key) {
  std::vector<nlohmann::json> out;
  objectsWith(j, key, out);
  return out;
}

// The text of a YAML file without its comment lines.
std::string withoutComments(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!std::regex_match(line, std::regex(R"(\s*#.*)"))) out += line + "\n";
  return out;
}

// The rules of a rules file, one text per alert (from its `- alert:` to the next).
std::vector<std::string> alertsOf(const std::string& rules) {
  std::vector<std::string> alerts;
  const std::string mark = "- alert:";
  for (std::size_t at = rules.find(mark); at != std::string::npos;) {
    const std::size_t next = rules.find(mark, at + mark.size());
    alerts.push_back(rules.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return alerts;
}

std::string joined(const Faults& faults) {
  std::string out;
  for (const std::string& f : faults) out += f + "\n";
  return out;
}

TEST(MonitoringFiles, TheWrittenMetricsAreRead) {
  // Guards the check itself: an exposition it could not read would let every name through as unknown.
  const auto& f = written().families;
  EXPECT_EQ(f.at("importmivo_waiting_files").at("folder"), (std::set<std::string>{"failed", "work"}));
  EXPECT_EQ(f.at("importmivo_last_run_status").at("status").count("broke_down"), 1u);
  EXPECT_EQ(f.at("importmivo_last_real_run_files").at("fate").count("unrecognised"), 1u);
  EXPECT_EQ(f.at("importmivo_last_real_run_phase_seconds").at("phase").count("functions"), 1u);
  EXPECT_EQ(f.count("importmivo_last_completed_run_timestamp_seconds"), 1u);
}

TEST(MonitoringFiles, TheCheckFindsWhatTheProgramDoesNotWrite) {
  struct Case {
    const char* query;
    const char* legend;
    bool faulty;
  };
  const Case cases[] = {
      {R"(importmivo_waiting_files{folder="failed", instance=~"$instance"} > 0)", "{{instance}}", false},
      {R"(sum by (kind, fate) (importmivo_last_real_run_files))", "{{kind}} {{fate}}", false},
      {R"(importmivo_last_run_status{status=~"broke_down|locked"} == 1)", "{{ $labels.status }}", false},
      {R"(time() - importmivo_last_run_end_timestamp_seconds > 900)", "", false},
      {"importmivo_last_run_duration_seconds", "", true},                   // only the last real run has one
      {R"(importmivo_waiting_files{folder="error"})", "", true},            // a value never written
      {R"(importmivo_waiting_files{fate="failed"})", "", true},             // a label of another family
      {R"(importmivo_last_run_status{status=~"completed|ok"})", "", true},  // one alternative never written
      {R"(sum by (phase) (importmivo_waiting_files))", "", true},           // grouped by a label it lacks
      {"importmivo_last_real_run_staged_rows", "{{kind}}", true},           // a legend of a label it lacks
      {"up == 0", "", true},                                                // no metric of the program
      {R"(importmivo_last_run_exit_status{importmivo_instance=~"$importmivo_instance"})",
       "{{instance}} {{importmivo_instance}}", false},
      {"label_values(importmivo_last_run_end_timestamp_seconds, importmivo_instance)", "", false},
      {"label_values(importmivo_last_run_end_timestamp_seconds, importmivo_instanse)", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!faultsOf(c.query, c.legend).empty(), c.faulty) << c.query;
}

TEST(MonitoringFiles, DashboardNamesOnlyWhatTheProgramWrites) {
  const nlohmann::json d = dashboard();
  const std::vector<nlohmann::json> targets = objectsWith(d["panels"], "expr");
  ASSERT_FALSE(targets.empty());
  for (const nlohmann::json& t : targets)
    EXPECT_EQ(joined(faultsOf(t["expr"], t.value("legendFormat", ""))), "") << t.dump();
  for (const nlohmann::json& v : d["templating"]["list"])
    if (v["type"] == "query") {
      EXPECT_EQ(joined(faultsOf(v["definition"])), "") << v.dump();
    }
}

TEST(MonitoringFiles, DashboardTakesItsDataSourceAsAnInput) {
  const nlohmann::json d = dashboard();
  ASSERT_EQ(d["__inputs"].size(), 1u);
  EXPECT_EQ(d["__inputs"][0]["name"], "DS_PROMETHEUS");
  EXPECT_EQ(d["__inputs"][0]["pluginId"], "prometheus");
  // Provisioned from a file, the dashboard has no import to fill the input in: a variable stands in.
  const auto& vars = d["templating"]["list"];
  EXPECT_TRUE(std::any_of(vars.begin(), vars.end(), [](const nlohmann::json& v) {
    return v["name"] == "DS_PROMETHEUS" && v["type"] == "datasource" && v["query"] == "prometheus";
  })) << vars.dump(2);
  const std::vector<nlohmann::json> users = objectsWith(d, "datasource");
  ASSERT_FALSE(users.empty());
  for (const nlohmann::json& u : users)
    EXPECT_EQ(u["datasource"], (nlohmann::json{{"type", "prometheus"}, {"uid", "${DS_PROMETHEUS}"}})) << u.dump();
  // Every panel that shows data asks the data source.
  for (const nlohmann::json& p : d["panels"])
    if (p["type"] != "row") {
      EXPECT_TRUE(p.contains("datasource") && p.contains("targets")) << p["title"];
    }
}

TEST(MonitoringFiles, RulesNameOnlyWhatTheProgramWrites) {
  const std::string rules = withoutComments(readFile(sourceDir() + "/contrib/prometheus/importmivo-rules.yml"));
  const std::vector<std::string> alerts = alertsOf(rules);
  ASSERT_EQ(alerts.size(), 6u) << rules;
  for (const std::string& alert : alerts) {
    const std::size_t expr = alert.find("expr:"), labels = alert.find("labels:");
    ASSERT_LT(expr, labels) << alert;
    // The expression, and the labels its annotations show.
    EXPECT_EQ(joined(faultsOf(alert.substr(expr, labels - expr), alert.substr(labels))), "") << alert;
  }
  // The series of the rules' unit test are the program's too.
  Faults faults;
  familiesNamed(withoutComments(readFile(sourceDir() + "/contrib/prometheus/importmivo-rules.test.yml")), faults);
  EXPECT_EQ(joined(faults), "");
}

}  // namespace

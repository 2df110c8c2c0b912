// SPDX-License-Identifier: Apache-2.0
// --trend --html: every figure the page carries is the one --json gives,
// row by row and summary by summary (a cohort missing from a summary too),
// the rows of no clear change folded below the others; labels from the
// command line stay text. What goes to standard output and to the file is
// checked with the other pages in html_test.cpp, the page in a browser by
// tests/browser/.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explain_run.h"
#include "pages.h"
#include "report_lines.h"
#include "trend.h"

namespace {

using report_lines::Healthy;
using report_lines::Line;
using report_lines::Present;

using Attributes = std::map<std::string, std::string>;

// Each tag that starts with start (its attribute values are escaped, so
// the first '>' ends it): where it starts and its data- attributes.
std::vector<std::pair<size_t, Attributes>> Tags(const std::string& text, const std::string& start) {
  std::vector<std::pair<size_t, Attributes>> tags;
  for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; ++at) {
    const std::string tag = text.substr(at, text.find('>', at) - at);
    Attributes attributes;
    for (size_t name = 0; (name = tag.find(" data-", name)) != std::string::npos;) {
      const size_t equals = tag.find("=\"", name);
      const size_t end = tag.find('"', equals + 2);
      if (equals == std::string::npos || end == std::string::npos) break;
      attributes[tag.substr(name + 1, equals - name - 1)] = tag.substr(equals + 2, end - equals - 2);
      name = end;
    }
    tags.emplace_back(at, attributes);
  }
  return tags;
}

// A figure of the page against --json's: numbers by value, null as null.
void ExpectSame(const std::string& shown, const rapidjson::Value& json, const std::string& what) {
  if (json.IsNull()) {
    EXPECT_EQ("null", shown) << what;
  } else if (json.IsString()) {
    EXPECT_EQ(json.GetString(), shown) << what;
  } else {
    ASSERT_TRUE(json.IsNumber()) << what;
    char* end = nullptr;
    const double value = std::strtod(shown.c_str(), &end);
    EXPECT_TRUE(end != shown.c_str() && *end == '\0') << what << ": " << shown;
    EXPECT_EQ(json.GetDouble(), value) << what << ": " << shown;
  }
}

// A JSON array written in a data- attribute, item by item.
std::vector<std::string> Items(const std::string& array) {
  std::vector<std::string> items;
  if (array.size() < 2 || array.front() != '[' || array.back() != ']') {
    ADD_FAILURE() << "not an array: " << array;
    return items;
  }
  size_t start = 1;
  for (size_t comma; (comma = array.find(',', start)) != std::string::npos; start = comma + 1) {
    items.push_back(array.substr(start, comma - start));
  }
  items.push_back(array.substr(start, array.size() - 1 - start));
  return items;
}

class TrendPage : public ExplainFiles {
 protected:
  // Three days of a fleet by ring: canary leaves its active transaction
  // behind more often each day (4, 20, then 40 %), production stays at 4 %;
  // the lab reports on the first and the last day only, beta from the last.
  std::string Day(int day) {
    std::string lines;
    const auto add = [&](const std::string& device, const char* ring, bool active) {
      Report r = Healthy();
      if (active) r.active = Present(8, 0, 0644, 9);
      lines += device + "\t" + ring + "\t" + Line(r) + "\n";
    };
    static const int kCanaryPercent[] = {4, 20, 40};
    for (int device = 0; device < 1200; ++device) {
      const bool canary = device % 4 == 0;
      add("dev-" + std::to_string(device), canary ? "canary" : "production",
          (device * 7 + day) % 100 < (canary ? kCanaryPercent[day] : 4));
    }
    for (int device = 0; device < 50 && day != 1; ++device) {
      add("lab-" + std::to_string(device), "lab", device % 10 == 0);
    }
    for (int device = 0; device < 40 && day == 2; ++device) {
      add("beta-" + std::to_string(device), "beta", false);
    }
    const Outcome summary =
        Explain({"--summary", "--json", "--tagged", "--fields", "device,ring", "--by", "ring",
                 File("day" + std::to_string(day), lines)});
    EXPECT_EQ(0, summary.status) << summary.err;
    return summary.out;
  }
};

TEST_F(TrendPage, EveryFigureIsJsonsAndUnclearRowsAreFolded) {
  std::vector<Summary> summaries(3);
  std::vector<const Summary*> pointers;
  for (int day = 0; day < 3; ++day) {
    std::string error;
    ASSERT_TRUE(parse_summary(Day(day), &summaries[day], &error)) << error;
    pointers.push_back(&summaries[day]);
  }
  Trend trend;
  std::string error;
  ASSERT_TRUE(trend_of(pointers, {"mon", "tue", "wed"}, "ring", 0.05, &trend, &error)) << error;
  std::string line;
  render_trend_json(&line, trend);
  rapidjson::Document json;
  // Every digit, as a browser reads it: the page must give the same double.
  json.Parse<rapidjson::kParseFullPrecisionFlag>(line.c_str());
  ASSERT_FALSE(json.HasParseError()) << line;
  const std::string page = trend_page(trend, {});

  // The groups in --json's order, each a section of its own.
  const auto groups = Tags(page, "<div class=\"trend-group\"");
  ASSERT_EQ(json["groups"].Size(), groups.size());
  size_t worse = 0;
  size_t gaps = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const rapidjson::Value& group = json["groups"][static_cast<rapidjson::SizeType>(g)];
    ExpectSame(groups[g].second.at("data-value"), group["value"], "group value");
    EXPECT_EQ("ring", groups[g].second.at("data-by"));
    const size_t begin = groups[g].first;
    const size_t end = page.find("</div>", begin);
    const std::string body = page.substr(begin, end - begin);
    const size_t folded = body.find("<details");
    // Each row once, every --json row on the page.
    std::map<std::string, std::pair<size_t, Attributes>> rows;
    for (auto& [at, a] : Tags(body, "<tr class=\"trend-row\"")) {
      const std::string key = a["data-unit"] + "/" + a["data-name"];
      EXPECT_EQ(0u, rows.count(key)) << key;
      rows[key] = {at, a};
    }
    ASSERT_EQ(group["rows"].Size(), rows.size());
    for (const auto& row : group["rows"].GetArray()) {
      const std::string key = std::string(row["unit"].GetString()) + "/" + row["name"].GetString();
      const std::string where = std::string(group["value"].GetString()) + " " + key;
      ASSERT_EQ(1u, rows.count(key)) << where;
      const auto& [at, shown] = rows[key];
      ExpectSame(shown.at("data-kind"), row["kind"], where + " kind");
      ExpectSame(shown.at("data-word"), row["word"], where + " word");
      ExpectSame(shown.at("data-difference"), row["difference"], where + " difference");
      ExpectSame(shown.at("data-low"), row["interval"][0], where + " low");
      ExpectSame(shown.at("data-high"), row["interval"][1], where + " high");
      ExpectSame(shown.at("data-p-holm"), row["p_holm"], where + " p_holm");
      for (const char* series : {"counts", "totals", "shares"}) {
        const std::vector<std::string> items = Items(shown.at(std::string("data-") + series));
        ASSERT_EQ(row[series].Size(), items.size()) << where << " " << series;
        for (rapidjson::SizeType i = 0; i < row[series].Size(); ++i) {
          ExpectSame(items[i], row[series][i], where + " " + series + " " + std::to_string(i));
        }
      }
      // The chart has a point per share, each with its place and share.
      const std::string chart = body.substr(at, body.find("</tr>", at) - at);
      const auto points = Tags(chart, "<circle ");
      for (const auto& [unused, point] : points) {
        const auto index = static_cast<rapidjson::SizeType>(std::stoul(point.at("data-index")));
        ASSERT_LT(index, row["shares"].Size()) << where;
        ExpectSame(point.at("data-share"), row["shares"][index], where + " point");
      }
      size_t present = 0;
      for (const auto& share : row["shares"].GetArray()) present += share.IsNull() ? 0 : 1;
      gaps += row["shares"].Size() - present;
      EXPECT_EQ(present, points.size()) << where;
      // Rows found changed on top, the others folded below them.
      const std::string word = row["word"].GetString();
      worse += word == "worse";
      EXPECT_EQ(word == "worse" || word == "better", folded == std::string::npos || at < folded)
          << where;
    }
  }
  EXPECT_GT(worse, 0u);
  EXPECT_GT(gaps, 0u);  // the lab's missing day
  // The summaries in order, and the cohort that only the last has.
  rapidjson::SizeType i = 0;
  for (auto& [unused, a] : Tags(page, "<tr class=\"summary\"")) {
    ASSERT_LT(i, json["summaries"].Size());
    ExpectSame(a["data-label"], json["summaries"][i]["label"], "summary label");
    ExpectSame(a["data-reports"], json["summaries"][i]["reports"], "summary reports");
    ++i;
  }
  EXPECT_EQ(json["summaries"].Size(), i);
  EXPECT_NE(std::string::npos, page.find("<li data-value=\"beta\">beta</li>"));
  std::string text;
  render_trend_text(&text, trend, true);
  EXPECT_NE(std::string::npos,
            page.find("<h1 id=\"verdict\">" + text.substr(0, text.find('\n')) + "</h1>"));
  EXPECT_NE(std::string::npos, page.find("<header class=\"banner bad\""));
}

// Labels are whatever the command line was given: markup, quotes,
// right-to-left overrides and control bytes stay text, shown as the text
// output shows them; raw, they stand only in data- attributes.
TEST_F(TrendPage, HostileLabelsStayText) {
  const std::vector<std::string> kLabels = {"<script>alert(1)</script>",
                                            "\"><img src=x onerror=alert(1)>",
                                            "AP\xe2\x80\xae" "1A\x1b[2J&'"};
  std::vector<std::string> args = {"--trend", "--html", "-"};
  for (const std::string& label : kLabels) {
    args.push_back("--label");
    args.push_back(label);
  }
  for (int day = 0; day < 3; ++day) {
    args.push_back(File("day" + std::to_string(day) + ".sum", Day(day)));
  }
  args.insert(args.end(), {"--by", "ring"});
  const Outcome run = Explain(args);
  ASSERT_EQ(0, run.status) << run.err;
  const std::string& page = run.out;
  EXPECT_EQ(std::string::npos, page.find("<script"));
  EXPECT_EQ(std::string::npos, page.find("<img"));
  for (const char* raw : {"\xe2\x80\xae", "\x1b"}) {
    for (size_t at = 0; (at = page.find(raw, at)) != std::string::npos; ++at) {
      const size_t attribute = page.rfind(" data-label=\"", at);
      EXPECT_TRUE(attribute != std::string::npos && page.rfind('>', at) < attribute &&
                  page.find('"', attribute + 13) > at)
          << page.substr(at - std::min<size_t>(at, 60), 80);
    }
  }
  for (const char* shown : {"&lt;script&gt;alert(1)&lt;/script&gt;",
                            "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;",
                            "AP\\xe2\\x80\\xae1A\\x1b[2J&amp;&#39;"}) {
    EXPECT_NE(std::string::npos, page.find("<th scope=\"row\">" + std::string(shown) + "</th>"))
        << shown;
  }
  // The banner names the first and the last as the text does.
  EXPECT_NE(std::string::npos,
            page.find("<h1 id=\"verdict\">trend of 3 summaries, &lt;script&gt;alert(1)&lt;/"
                      "script&gt; to AP\\xe2\\x80\\xae1A\\x1b[2J&amp;&#39;: "))
      << page.substr(0, 2000);
}

}  // namespace

#include "saves/ai_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "common/env.h"
#include "common/output.h"
#include "saves/http_json_client.h"
#include "http_fixture.h"

using namespace tirsano::saves;
using namespace saves_test;
using tirsano::common::env_get_or_empty;

namespace {

// The cloud service (HTTPS on 127.0.0.1) and Supabase Auth (HTTPS on ::1),
// both under test host names.
class AiFlow : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    const auto& cert = certificate();
    cloud_ = std::make_unique<LoopbackHttpServer>("127.0.0.1", cert.cert_file, cert.key_file);
    supabase_ = std::make_unique<LoopbackHttpServer>("::1", cert.cert_file, cert.key_file);
    map_host("cloud.test", "127.0.0.1");
    map_host("supabase.test", "::1");
    for (const char* name : {"SUPABASE_ACCESS_TOKEN", "SUPABASE_REFRESH_TOKEN", "NEXT_PUBLIC_SUPABASE_URL",
                             "NEXT_PUBLIC_SUPABASE_ANON_KEY", "TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S",
                             "TIRSANO_DESKTOP_APP_VERSION", "TIRSANO_UI_LANGUAGE"}) {
      env_.unset(name);
    }
    env_.set("TIRSANO_BACKEND_CLOUD_URL", " https://cloud.test:" + std::to_string(cloud_->port()) + "// ");
    env_.set("SUPABASE_URL", "https://supabase.test:" + std::to_string(supabase_->port()) + "/");
    env_.set("SUPABASE_ANON_KEY", " anon-key-secret ");
  }
  void TearDown() override {
    cloud_.reset();
    supabase_.reset();
    HttpFixture::TearDown();
  }

  static ordered_json chunks() {
    return ordered_json::parse(R"([{"speaker": 1, "language": "en", "start_ms": 0, "end_ms": 900,
                                    "text": " Hello  world ", "word_times": "0:0 6:400"}])");
  }
  static CannedResponse good_summary() {
    return {200, R"({"title": "  A  talk ", "summary": "About\nthings", "provider": "mistral", "model": "m-2"})"};
  }
  static CannedResponse refreshed(const std::string& access, const std::string& refresh) {
    return {200, R"({"access_token": ")" + access + R"(", "refresh_token": ")" + refresh +
                     R"(", "expires_at": 1767225600, "token_type": "bearer"})"};
  }
  static std::string token_line(const std::string& access, const std::string& refresh,
                                const std::string& expires = "1767225600") {
    return R"({"event": "token_refresh", "access_token": ")" + access + R"(", "refresh_token": ")" + refresh +
           R"(", "expires_at": )" + expires + "}";
  }
  static std::string sent_token(const RecordedRequest& r) {
    return ordered_json::parse(r.body)["access_token"].get<std::string>();
  }

  std::unique_ptr<LoopbackHttpServer> cloud_;
  std::unique_ptr<LoopbackHttpServer> supabase_;
};

ordered_json chunk(const std::string& text) { return {{"text", text}}; }

// Standard output on a pipe that its reader let fill up ("x" bytes), for
// the life of the object.
class FullStdout {
 public:
  FullStdout() {
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    while (::write(fds_[1], "x", 1) == 1) {
    }
    tirsano::common::set_stdout_fd_for_tests(fds_[1]);
  }
  ~FullStdout() {
    tirsano::common::set_stdout_fd_for_tests(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  FullStdout(const FullStdout&) = delete;
  FullStdout& operator=(const FullStdout&) = delete;
  int reader() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace

TEST(AiCompactChunks, SkipsBlankAndNonRecords) {
  ordered_json input = ordered_json::array({"not a record", {{"text", "   "}}, {{"text", "\t two   words \n"}}});
  EXPECT_EQ(_build_compact_summary_chunks(input).dump(),
            R"([{"text":"two words","translation":"","speaker":null,"language":null,"start_ms":null,"end_ms":null}])");
  EXPECT_TRUE(_build_compact_summary_chunks(nullptr).empty());
}

TEST(AiCompactChunks, BudgetTable) {
  // Each chunk costs its code points (text and translation) plus 32.
  const std::string half(49968, 'a');  // costs 50000
  std::string accented;
  for (int i = 0; i < 49968; ++i) accented += "\u00e9";  // 49968 code points, twice the bytes
  struct Case {
    std::string name;
    ordered_json input;
    size_t expected_count;
  };
  const std::vector<Case> cases = {
      {"exactly the budget", {chunk(half), chunk(half), chunk("")}, 2},
      {"exactly the budget with a translation",
       {chunk(half), {{"text", "b"}, {"translation", std::string(49967, 't')}}}, 2},
      {"code points, not bytes", {chunk(half), chunk(accented)}, 2},
      {"one character over stops the walk", {chunk(half), chunk(half + "b"), chunk("small")}, 1},
      {"huge first chunk alone", {chunk(std::string(150000, 'x')), chunk("small")}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_build_compact_summary_chunks(c.input).size(), c.expected_count) << c.name;
  }
}

TEST(AiTimeout, SettingTable) {
  EnvScope env;
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 30}, {"2", 5},      {"120", 90},   {"12.9", 12}, {"4.9", 5},  {"", 30},
      {"abc", 30},        {"inf", 30},   {"nan", 30},   {"1e400", 30}, {" 7 ", 7}, {"1_0", 10},
      {"-3", 5},          {"1e1", 10},   {".5e2", 50},  {"5.", 5},     {"1__0", 30},
      {"_10", 30},        {"10_", 30},   {"1e", 30},    {".", 30},     {"+", 30},  {"7x", 30},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      env.set("TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S", *value);
    } else {
      env.unset("TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S");
    }
    EXPECT_EQ(_read_ai_metadata_timeout_s(), expected) << value.value_or("<unset>");
  }
}

TEST(AiSupabaseConfig, FirstNonEmptyWins) {
  EnvScope env;
  env.set("NEXT_PUBLIC_SUPABASE_URL", "  ");
  env.set("SUPABASE_URL", "https://s.example");
  env.set("SUPABASE_ANON_KEY", "k");
  env.unset("NEXT_PUBLIC_SUPABASE_ANON_KEY");
  EXPECT_FALSE(_get_supabase_rest_config());  // white space is non-empty before trimming
  env.set("NEXT_PUBLIC_SUPABASE_URL", " https://p.example/// ");
  env.set("NEXT_PUBLIC_SUPABASE_ANON_KEY", " pk ");
  auto config = _get_supabase_rest_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->url, "https://p.example");
  EXPECT_EQ(config->anon_key, "pk");
  env.set("NEXT_PUBLIC_SUPABASE_ANON_KEY", "");
  env.set("SUPABASE_ANON_KEY", "");
  EXPECT_FALSE(_get_supabase_rest_config());
}

TEST_F(AiFlow, NothingToAskMeansNoRequest) {
  StdoutCapture out;
  env_.set("SUPABASE_ACCESS_TOKEN", "  ");
  env_.set("SUPABASE_REFRESH_TOKEN", "\t");
  EXPECT_FALSE(_request_ai_saved_session_metadata(chunks()));
  env_.set("SUPABASE_ACCESS_TOKEN", "acc-1");
  EXPECT_FALSE(_request_ai_saved_session_metadata(ordered_json::array({chunk(" ")})));
  EXPECT_FALSE(_request_ai_saved_session_metadata(nullptr));
  env_.set("TIRSANO_BACKEND_CLOUD_URL", " / ");
  EXPECT_FALSE(_request_ai_saved_session_metadata(chunks()));
  EXPECT_TRUE(cloud_->requests().empty());
  EXPECT_TRUE(supabase_->requests().empty());
  EXPECT_EQ(out.text(), "");
}

TEST_F(AiFlow, AccessTokenAndAnAnswer) {
  StdoutCapture out;
  env_.set("SUPABASE_ACCESS_TOKEN", " acc-1 ");
  env_.set("TIRSANO_DESKTOP_APP_VERSION", " 1.2.3 ");
  env_.set("TIRSANO_UI_LANGUAGE", "  ");
  cloud_->push(good_summary());
  auto result = _request_ai_saved_session_metadata(chunks());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"title":"A talk","summary":"About things","provider":"mistral","model":"m-2"})");
  auto requests = cloud_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ai/saved-session/summary");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].body,
            R"({"access_token": "acc-1", "chunks": [{"text": "Hello world", "translation": "", "speaker": 1, )"
            R"("language": "en", "start_ms": 0, "end_ms": 900}], "app_version": "1.2.3", "response_language": null})");
  EXPECT_TRUE(supabase_->requests().empty());
  EXPECT_EQ(out.text(), "");
}

TEST_F(AiFlow, ExpiredAccessTokenRefreshedOnceThenRetried) {
  StdoutCapture out;
  env_.set("SUPABASE_ACCESS_TOKEN", "acc-1");
  env_.set("SUPABASE_REFRESH_TOKEN", " ref-1 ");
  cloud_->push({401, R"({"detail": "expired"})"});
  cloud_->push(good_summary());
  supabase_->push(refreshed("acc-2", "ref-2"));
  auto result = _request_ai_saved_session_metadata(chunks());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["title"], "A talk");

  auto refreshes = supabase_->requests();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].method, "POST");
  EXPECT_EQ(refreshes[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token": "ref-1"})");
  EXPECT_EQ(refreshes[0].header("apikey"), "anon-key-secret");
  EXPECT_EQ(refreshes[0].header("Authorization"), "Bearer anon-key-secret");
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
  EXPECT_LT(refreshes[0].header_index("Content-Type"), refreshes[0].header_index("apikey"));
  EXPECT_LT(refreshes[0].header_index("apikey"), refreshes[0].header_index("Authorization"));

  auto summaries = cloud_->requests();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(sent_token(summaries[0]), "acc-1");
  EXPECT_EQ(sent_token(summaries[1]), "acc-2");
  EXPECT_EQ(out.lines(), std::vector<std::string>{token_line("acc-2", "ref-2")});
  EXPECT_EQ(env_get_or_empty("SUPABASE_ACCESS_TOKEN"), "acc-2");
  EXPECT_EQ(env_get_or_empty("SUPABASE_REFRESH_TOKEN"), "ref-2");
}

TEST_F(AiFlow, ExpiredAccessTokenWithoutRefreshToken) {
  StdoutCapture out;
  env_.set("SUPABASE_ACCESS_TOKEN", "acc-1");
  env_.set("SUPABASE_REFRESH_TOKEN", "");
  cloud_->push({401, "{}"});
  try {
    _request_ai_saved_session_metadata(chunks());
    FAIL() << "no error";
  } catch (const AiMetadataError& e) {
    EXPECT_STREQ(e.what(), "AI summary endpoint failed (401)");
  }
  EXPECT_EQ(cloud_->requests().size(), 1u);
  EXPECT_TRUE(supabase_->requests().empty());
  EXPECT_EQ(out.text(), "");
}

// After the stop standard output no longer waits for a reader that stopped
// reading: the new tokens' line is then dropped, and that is told, since
// the shell keeps its tokens from it.
TEST_F(AiFlow, ATokenLineTheShellNeverGetsIsTold) {
  FullStdout out;
  tirsano::common::release_stdout();
  env_.set("SUPABASE_REFRESH_TOKEN", "ref-1");
  supabase_->push(refreshed("acc-2", "ref-2"));
  try {
    _request_ai_saved_session_metadata(chunks());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "token_refresh event could not be written to standard output");
  }
  EXPECT_TRUE(cloud_->requests().empty());
}

// After a stop the new tokens' line waits for the shell up to the stop's
// bound, since the shell is signed out without it: a shell that reads again
// within the bound gets it whole (and the summary goes on with the new
// token); one that never does has it told, by the bound; a later stop ends
// the wait at once.
TEST_F(AiFlow, TheTokenLineWaitsForTheShellUpToTheStopsBound) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    double bound_s;                     // from the stop to the step's deadline
    std::optional<double> reader_at_s;  // when the shell reads again
    std::optional<double> later_stop_at_s;
    bool delivered;
    double took_min_s, took_max_s;
  } cases[] = {
      {"the shell reads again 3 s after the stop", 8.0, 3.0, std::nullopt, true, 2.9, 6.0},
      {"the shell never reads again", 1.5, std::nullopt, std::nullopt, false, 1.4, 2.8},
      {"a later stop during the wait", 8.0, std::nullopt, 0.5, false, 0.4, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullStdout out;
    // The stop: standard output is released, and the save gets the bound.
    tirsano::common::release_stdout();
    const auto stopped = Clock::now();
    auto at = [&](double s) {
      return stopped + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    auto later_stop = std::make_shared<tirsano::common::Event>();
    tirsano::net::StopBound stop;
    stop.deadline = at(c.bound_s);
    stop.cancel = later_stop;

    // Only a refresh token: the sign-in is refreshed first.
    env_.unset("SUPABASE_ACCESS_TOKEN");
    env_.set("SUPABASE_REFRESH_TOKEN", "ref-1");
    supabase_->push(refreshed("acc-2", "ref-2"));
    if (c.delivered) cloud_->push(good_summary());
    std::string read;
    std::thread shell([&] {
      if (c.later_stop_at_s) {
        std::this_thread::sleep_until(at(*c.later_stop_at_s));
        later_stop->set();
      }
      if (!c.reader_at_s) return;
      std::this_thread::sleep_until(at(*c.reader_at_s));
      char buf[4096];
      for (auto until = Clock::now() + std::chrono::seconds(5);
           read.find("\n", read.find("token_refresh")) == std::string::npos && Clock::now() < until;) {
        const ssize_t n = ::read(out.reader(), buf, sizeof buf);
        if (n > 0) read.append(buf, static_cast<std::size_t>(n));
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const std::size_t summaries_before = cloud_->requests().size();
    std::optional<ordered_json> result;
    std::string error;
    try {
      result = _request_ai_saved_session_metadata(chunks(), stop);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    const double took = std::chrono::duration<double>(Clock::now() - stopped).count();
    shell.join();
    EXPECT_GE(took, c.took_min_s);
    EXPECT_LT(took, c.took_max_s);
    if (c.delivered) {
      EXPECT_EQ(error, "");
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["title"], "A talk");
      EXPECT_EQ(read.substr(read.find_first_not_of('x')), token_line("acc-2", "ref-2") + "\n");
      auto summaries = cloud_->requests();
      ASSERT_EQ(summaries.size(), summaries_before + 1);
      EXPECT_EQ(sent_token(summaries.back()), "acc-2");
    } else {
      EXPECT_EQ(error, "token_refresh event could not be written to standard output");
      EXPECT_EQ(cloud_->requests().size(), summaries_before);
    }
  }
}

TEST_F(AiFlow, RefreshTokenOnlyRefreshesFirstAndAgainAfter401) {
  StdoutCapture out;
  env_.set("SUPABASE_REFRESH_TOKEN", "ref-1");
  supabase_->push(refreshed("acc-2", "ref-2"));
  supabase_->push(refreshed("acc-3", "ref-3"));
  cloud_->push({401, "{}"});
  cloud_->push(good_summary());
  ASSERT_TRUE(_request_ai_saved_session_metadata(chunks()));
  auto refreshes = supabase_->requests();
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token": "ref-1"})");
  EXPECT_EQ(refreshes[1].body, R"({"refresh_token": "ref-2"})");
  auto summaries = cloud_->requests();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(sent_token(summaries[0]), "acc-2");
  EXPECT_EQ(sent_token(summaries[1]), "acc-3");
  EXPECT_EQ(out.lines(), (std::vector<std::string>{token_line("acc-2", "ref-2"), token_line("acc-3", "ref-3")}));
}

TEST_F(AiFlow, RefreshRefusedBySupabase) {
  StdoutCapture out;
  env_.set("SUPABASE_REFRESH_TOKEN", "ref-1");
  supabase_->push({400, R"({"error": "invalid_grant"})"});
  EXPECT_FALSE(_request_ai_saved_session_metadata(chunks()));
  EXPECT_EQ(supabase_->requests().size(), 1u);
  EXPECT_TRUE(cloud_->requests().empty());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(env_get_or_empty("SUPABASE_REFRESH_TOKEN"), "ref-1");
}

TEST_F(AiFlow, RefreshAnswersThatGiveNothing) {
  env_.set("SUPABASE_REFRESH_TOKEN", "ref-1");
  for (const std::string body : {"not json", "[1]", R"({"access_token": "  "})", R"({"refresh_token": "r"})"}) {
    supabase_->push({200, body});
    EXPECT_FALSE(_refresh_supabase_access_token("ref-1")) << body;
  }
  EXPECT_FALSE(_refresh_supabase_access_token("   "));  // nothing sent
  EXPECT_EQ(supabase_->requests().size(), 4u);
}

TEST_F(AiFlow, RefreshWithoutNewRefreshTokenOrExpiry) {
  StdoutCapture out;
  env_.set("SUPABASE_REFRESH_TOKEN", " ref-1 ");
  supabase_->push({200, R"({"access_token": " acc-2 ", "refresh_token": "  "})"});
  cloud_->push(good_summary());
  ASSERT_TRUE(_request_ai_saved_session_metadata(chunks()));
  EXPECT_EQ(out.lines(), std::vector<std::string>{token_line("acc-2", "ref-1", "null")});
  EXPECT_EQ(env_get_or_empty("SUPABASE_REFRESH_TOKEN"), "ref-1");
}

TEST_F(AiFlow, SummaryAnswersTable) {
  env_.set("SUPABASE_ACCESS_TOKEN", "acc-1");
  struct Case {
    CannedResponse response;
    std::string expected;  // dump of the record, "<none>", or the error text
  };
  const std::vector<Case> cases = {
      {{500, R"({"detail": "boom"})"}, "error: AI summary endpoint failed (500)"},
      {{200, R"([{"title": "x"}])"}, "<none>"},
      {{200, R"({"title": "T", "summary": "   "})"}, "<none>"},
      {{200, R"({"title": "", "summary": "S"})"}, "<none>"},
      {{200, R"({"title": "T", "summary": "S"})"}, R"({"title":"T","summary":"S","provider":null,"model":null})"},
      {{200, R"({"title": 42, "summary": "S", "provider": 7})"},
       R"({"title":"42","summary":"S","provider":7,"model":null})"},
      {{200, "<html>"}, "error: AI summary response is not valid JSON (parse error at byte 1)"},
      {{200, "{\"title\": " + std::string(65000, '[') + std::string(65000, ']') + "}"},
       "error: AI summary response is not valid JSON (parse error at byte 522)"},
      {{302, "{\"title\": \"T\", \"summary\": \"S\"}"}, R"({"title":"T","summary":"S","provider":null,"model":null})"},
  };
  for (const auto& c : cases) {
    cloud_->push(c.response);
    std::string got;
    try {
      auto r = _request_ai_saved_session_metadata(chunks());
      got = r ? r->dump() : "<none>";
    } catch (const AiMetadataError& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.response.status << " " << c.response.body;
  }
}

// Session saving shows every failure of this step as one warning line; no
// token, key or request body may reach standard error on any path.
// The access token in the summary's body and the anon key in the refresh's
// headers stay with their origin: a redirect elsewhere ends the step.
TEST_F(AiFlow, ARedirectToAnotherOriginEndsTheStepAndSendsNothingThere) {
  StdoutCapture out;
  const auto& cert = certificate();
  LoopbackHttpServer elsewhere("127.0.0.1", cert.cert_file, cert.key_file);
  const std::string away = "https://cloud.test:" + std::to_string(elsewhere.port()) + "/steal";
  const struct {
    const char* name;
    const char* access;
    LoopbackHttpServer* redirecting;
  } cases[] = {
      {"the summary", "acc-1", cloud_.get()},
      {"the sign-in refresh", "", supabase_.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("SUPABASE_ACCESS_TOKEN", c.access);
    env_.set("SUPABASE_REFRESH_TOKEN", "ref-1");
    c.redirecting->push({307, "", {{"Location", away}}});
    try {
      (void)_request_ai_saved_session_metadata(chunks());
      ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
      EXPECT_NE(std::string(e.what()).find("redirect to another origin"), std::string::npos) << e.what();
    }
    EXPECT_EQ(c.redirecting->requests().size(), 1u);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(out.text(), "");
}

TEST_F(AiFlow, NoSecretReachesStandardError) {
  StdoutCapture out;
  StderrCapture err;
  auto run_like_saving = [] {
    try {
      (void)_request_ai_saved_session_metadata(chunks());
    } catch (const std::exception& e) {
      tirsano::common::write_stderr_line(std::string("[warn] Skipping AI saved-session metadata: ") + e.what());
    }
  };
  env_.set("SUPABASE_ACCESS_TOKEN", "acc-secret-1");
  env_.set("SUPABASE_REFRESH_TOKEN", "ref-secret-1");
  // Answers that echo what they were sent, as text the JSON reader rejects.
  cloud_->push({401, R"({"detail": "expired acc-secret-1"})"});
  supabase_->push(refreshed("acc-secret-2", "ref-secret-2"));
  cloud_->push({200, R"({"title": "acc-secret-2 ref-secret-1 anon-key-secret)"});
  run_like_saving();
  cloud_->push({403, R"({"detail": "acc-secret-2"})"});
  run_like_saving();
  supabase_.reset();  // refresh fails in transport
  env_.set("SUPABASE_ACCESS_TOKEN", "");
  run_like_saving();
  const std::string text = err.finish();
  EXPECT_NE(text.find("[warn] Skipping AI saved-session metadata: AI summary response is not valid JSON"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[warn] Skipping AI saved-session metadata: AI summary endpoint failed (403)"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  for (const char* secret : {"acc-secret", "ref-secret", "anon-key-secret", "refresh_token", "access_token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
  }
  EXPECT_EQ(out.lines().size(), 1u);  // the token_refresh line is the only place tokens go
}

// A setting that would break out of the request head is not used: one line
// names it, never its value, and nothing is sent with it.
TEST_F(AiFlow, SettingsThatCannotGoIntoARequest) {
  const std::string cloud_url = "https://cloud.test:" + std::to_string(cloud_->port());
  const std::string supabase_url = "https://supabase.test:" + std::to_string(supabase_->port());
  const struct {
    const char* name;
    std::string value;
    const char* line;
  } cases[] = {
      {"SUPABASE_ANON_KEY", "anon-secret\r\nX-Injected: 1",
       "[warn] SUPABASE_ANON_KEY holds a character a request cannot carry; the sign-in is not refreshed"},
      {"SUPABASE_ANON_KEY", "anon-secret\nX-Injected: 1",
       "[warn] SUPABASE_ANON_KEY holds a character a request cannot carry; the sign-in is not refreshed"},
      {"NEXT_PUBLIC_SUPABASE_ANON_KEY", "anon-secret\xc3\xa9",
       "[warn] NEXT_PUBLIC_SUPABASE_ANON_KEY holds a character a request cannot carry; the sign-in is not "
       "refreshed"},
      {"SUPABASE_URL", supabase_url + "/anon-secret\x01",
       "[warn] SUPABASE_URL holds a character a request cannot carry; the sign-in is not refreshed"},
      {"TIRSANO_BACKEND_CLOUD_URL", cloud_url + "/anon-secret\r\nX-Injected: 1",
       "[warn] TIRSANO_BACKEND_CLOUD_URL holds a character a request cannot carry; no AI title and summary"},
  };
  env_.set("SUPABASE_REFRESH_TOKEN", "ref-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope scope;
    scope.set(c.name, c.value);
    StdoutCapture out;
    StderrCapture err;
    EXPECT_FALSE(_request_ai_saved_session_metadata(chunks()));
    const std::string text = err.finish();
    EXPECT_EQ(text, std::string(c.line) + "\n");
    EXPECT_EQ(text.find("anon-secret"), std::string::npos);
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_TRUE(supabase_->requests().empty());
  EXPECT_TRUE(cloud_->requests().empty());
}

// The HTTP download client against a scripted server on loopback: well-formed answers, header
// variants and the hostile answers (bad lengths, long headers, trickling, resets, early close).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iot_api.h"
#include "testroot.h"
#include "update/update.h"

namespace {

// One step of a scripted answer: bytes to send, then a pause in milliseconds.
struct Step {
  // An empty string sends nothing, so a step can be a bare pause.
  std::string bytes;
  int pause_ms;
};

// A server that accepts one connection, reads the request, plays the script and closes (with a
// reset when asked).
class ScriptedServer {
 public:
  // The socket and its port are set up before the thread starts, so port() is valid as soon as the
  // constructor returns. The thread comes last because serve() uses the members set before it.
  ScriptedServer(std::vector<Step> script, bool reset = false)
      : script_(std::move(script)), reset_(reset) {
    fd_ = testroot::loopback_socket(SOCK_STREAM, 1, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown ends an accept that no client has reached, so the join can return. The join comes
  // before close so that the descriptor is not closed while serve() may still use it. It also
  // waits until the script has played out with its pauses, even when the client gave up long
  // before.
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Read this after the client has had its answer: serve() stores the request before it plays the
  // first step.
  std::string request() const { return request_; }

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[1024];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n > 0) request_.assign(buf, size_t(n));
    for (const Step& s : script_) {
      // MSG_NOSIGNAL matters when the client gives up early: a send to a connection it has closed
      // then fails with an error instead of raising SIGPIPE, which would end the whole test
      // program.
      if (!s.bytes.empty()) send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      if (s.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
    }
    if (reset_) {
      // Linger on with zero seconds makes close() drop the connection with a reset instead of an
      // orderly end.
      struct linger l = {1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(c);
  }
  std::vector<Step> script_;
  bool reset_;
  int fd_;
  uint16_t port_;
  std::string request_;
  std::thread thread_;
};

std::string body_of(size_t n) {
  std::string b(n, '\0');
  // Byte 0 is 0, byte 1 is 7, byte 256 is 1 and byte 512 is 2. The i / 256 term makes neighbouring
  // stretches of 256 bytes differ, so a block that is lost, doubled or stored in the wrong place
  // changes the comparison.
  for (size_t i = 0; i < n; i++) b[i] = char((i * 7 + i / 256) & 0xFF);
  return b;
}

std::string md5_of(const std::string& s) {
  psMd5_t ctx;
  psMd5Init(&ctx);
  psMd5Update(&ctx, reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()));
  uint8_t d[16];
  psMd5Final(&ctx, d);
  // The digest is 16 raw bytes, not hex text; the explicit length keeps zero bytes in it.
  return std::string(reinterpret_cast<char*>(d), 16);
}

int32_t get(uint16_t port, uint8_t* digest, const char* path = "/fw.bin") {
  testroot::mkdirs("/iot/conf");
  return http_get("127.0.0.1", port, path, "/iot/conf/fw.bin", digest);
}

TEST(HttpGet, StoresExactlyTheAnnouncedBodyWithItsDigest) {
  const std::string body = body_of(20000);
  struct Case {
    const char* name;
    std::string head;
    std::string extra;  // after the body
    size_t split;       // body bytes sent with the headers
  } cases[] = {
      {"lf", "HTTP/1.1 200 OK\nContent-Length: 20000\n\n", "", 100},
      {"crlf", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 20000\r\n\r\n", "", 0},
      {"extra after body in same block", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n",
       "TRAILING-GARBAGE", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "lf" the first step is 39 header bytes and 100 body bytes, and the other 19900 follow 20
    // ms later. With split 0 the headers travel alone. The pause keeps the two sends from reaching
    // the client as one block.
    std::vector<Step> script = {{c.head + body.substr(0, c.split), 20},
                                {body.substr(c.split) + c.extra, 0}};
    ScriptedServer srv(script);
    uint8_t digest[16] = {0};
    ASSERT_EQ(get(srv.port(), digest), 1);
    // The whole file is compared, so the 16 extra bytes of the third case must be neither stored
    // nor counted in the digest.
    EXPECT_EQ(testroot::read_file("/iot/conf/fw.bin"), body);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), md5_of(body));
  }
}

TEST(HttpGet, RequestTextIsTheBoxsOwn) {
  ScriptedServer srv({{"HTTP/1.1 404 Not Found\nContent-Length: 5\n\n", 0}});
  uint8_t digest[16];
  EXPECT_EQ(get(srv.port(), digest, "/a/b.hex"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The expected lines end in a bare LF, and the Host line carries no port although the server
  // listens on another one than 80.
  EXPECT_EQ(srv.request(),
            "GET /a/b.hex HTTP/1.1\nHost: 127.0.0.1\nContent-Type: "
            "application/x-www-form-urlencoded\n\n\n");
}

TEST(HttpGet, RefusesBadAnswersAndKeepsTheDigestUntouched) {
  const std::string body = body_of(12000);
  // This line is 7 + 600 + 2 = 609 bytes, so the Content-Length behind it starts beyond the first
  // 512 bytes of the answer.
  const std::string long_header = "X-Pad: " + std::string(600, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool reset;
    // It is searched for as a part of the output, and it tells the refusals apart: a status of
    // 2000 and a missing status line both have to come out as status 0, not as 200.
    const char* line;  // console line expected
  } cases[] = {
      {"short length", {{"HTTP/1.1 200 OK\nContent-Length: 9000\n\n" + body.substr(0, 9000), 0}},
       false, "Content-Length::9000"},
      {"lower case header", {{"HTTP/1.1 200 OK\ncontent-length: 12000\n\n" + body, 0}}, false,
       "4 failed"},
      {"negative length", {{"HTTP/1.1 200 OK\nContent-Length: -12000\n\n" + body, 0}}, false,
       "4 failed"},
      {"huge length", {{"HTTP/1.1 200 OK\nContent-Length: 99999999999999\n\n" + body, 0}}, false,
       "4 failed"},
      {"garbled length", {{"HTTP/1.1 200 OK\nContent-Length: 12x00\n\n" + body, 0}}, false,
       "4 failed"},
      {"header over 512 bytes first", {{"HTTP/1.1 200 OK\r\n" + long_header + "Content-Length: 12000\r\n\r\n" + body, 0}},
       false, "4 failed"},
      {"closed mid-body", {{"HTTP/1.1 200 OK\nContent-Length: 12000\n\n" + body.substr(0, 5000), 0}},
       false, "failed"},
      {"reset mid-body", {{"HTTP/1.1 200 OK\nContent-Length: 12000\n\n" + body.substr(0, 5000), 50}},
       true, "failed"},
      // Only a success answer is an image, however whole its body.
      {"not found", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 12000\r\n\r\n" + body, 0}},
       false, "status 404 failed"},
      {"server error", {{"HTTP/1.0 500 Internal Server Error\nContent-Length: 12000\n\n" + body, 0}},
       false, "status 500 failed"},
      {"redirect", {{"HTTP/1.1 301 Moved Permanently\nContent-Length: 12000\n\n" + body, 0}},
       false, "status 301 failed"},
      {"no status line", {{"Content-Length: 12000\n\n" + body, 0}}, false, "status 0 failed"},
      {"garbled status", {{"HTTP/1.1 2000 OK\nContent-Length: 12000\n\n" + body, 0}}, false,
       "status 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv(c.script, c.reset);
    uint8_t digest[16];
    // The fill is a known pattern, so a failed download that wrote to the digest would show in the
    // check of its first byte.
    memset(digest, 0xA5, sizeof digest);
    StdoutCapture out;
    EXPECT_EQ(get(srv.port(), digest), 0);
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    EXPECT_EQ(digest[0], 0xA5);
  }
}

TEST(HttpGet, LongHeadersAfterTheLengthAndAnEndSplitAcrossBlocks) {
  // Content-Length in the first block, the end of the headers split between two blocks: the
  // body is found where it begins, not inside the headers.
  const std::string body = body_of(15000);
  const std::string pre = "HTTP/1.1 200 OK\r\nContent-Length: 15000\r\nX-Pad: ";
  // pre is 47 bytes, so the padding is 511 - 47 - 3 = 461. The first step then ends after three of
  // the four bytes CR LF CR LF, and the last LF opens the second step.
  const std::string head = pre + std::string(511 - pre.size() - 3, 'p') + "\r\n\r";
  ASSERT_EQ(head.size() % 512, 511u);
  ScriptedServer srv({{head, 100}, {"\n" + body, 0}});
  uint8_t digest[16];
  ASSERT_EQ(get(srv.port(), digest), 1);
  EXPECT_EQ(testroot::read_file("/iot/conf/fw.bin"), body);
}

TEST(HttpGet, SilentServerFailsAfterTwoSecondsAndTricklingHeadersTimeOut) {
  {
    // The server takes the request and says nothing for 3 s. That is longer than the client's own
    // limit, so the upper bound below shows that the client gave up by itself and did not just see
    // the connection close.
    ScriptedServer srv({{"", 3000}});
    uint8_t digest[16];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(srv.port(), digest), 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(s, 1.8);
    EXPECT_LT(s, 3.0);
  }
  {
    // One header byte a second (well, every 700 ms): the 21 s header limit ends the download.
    std::vector<Step> script = {{"HTTP/1.1 200 OK\nContent-Length: 12000\n", 700}};
    // Each byte comes well within the 2 s silence limit, so that limit does not trigger. The 41
    // steps last 28.7 s, past the 21 s limit, so the script does not run dry first.
    for (int i = 0; i < 40; i++) script.push_back({"X", 700});
    ScriptedServer srv(script);
    uint8_t digest[16];
    StdoutCapture out;
    EXPECT_EQ(get(srv.port(), digest), 0);
    EXPECT_NE(out.str().find("timeout"), std::string::npos);
  }
}

TEST(HttpGet, RefusesRequestTextsWithControlCharacters) {
  uint8_t digest[16];
  testroot::mkdirs("/iot/conf");
  // A line end in the path or host would add lines to the request, and a blank would split its
  // first line.
  EXPECT_EQ(http_get("127.0.0.1", 1, "/a\r\nX: y", "/iot/conf/x", digest), 0);
  EXPECT_EQ(http_get("127.0.0.1\n", 1, "/a", "/iot/conf/x", digest), 0);
  EXPECT_EQ(http_get("127.0.0.1", 1, "/a b", "/iot/conf/x", digest), 0);
  EXPECT_FALSE(testroot::exists("/iot/conf/x"));
}

TEST(HttpGet, LibInfoReturnsTheFirstBlock) {
  const std::string answer = "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc";
  ScriptedServer srv({{answer, 0}});
  // The zero fill ends the text for the string built from it below; the answer is 38 bytes,
  // headers and body together.
  uint8_t reply[512] = {0};
  ASSERT_EQ(http_get_lib_info("127.0.0.1", srv.port(), "/lib", reply), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply)), answer);
}

}  // namespace

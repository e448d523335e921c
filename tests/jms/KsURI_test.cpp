#include "jms/KsURI.hpp"

#include <gtest/gtest.h>

using namespace ks;

namespace {

struct Expected {
  const char* text;
  const char* protocol;
  const char* host;
  const char* port;
  const char* user;
  const char* password;
  const char* params;
  bool ipv6;
};

}  // namespace

TEST(URI, ParsesTheTableOfAddresses) {
  const Expected cases[] = {
      {"stomp://localhost:61613", "stomp", "localhost", "61613", "", "", "", false},
      {"stomp://broker", "stomp", "broker", "", "", "", "", false},
      {"stomp://[::1]:61613", "stomp", "::1", "61613", "", "", "", true},
      {"stomp://[fe80::1]", "stomp", "fe80::1", "", "", "", "", true},
      {"localhost:61613", "", "", "", "", "", "", false},
      {"localhost:61613/a?x=1", "", "", "", "", "", "x=1", false},
      {"stomp://h:1/q=2", "stomp", "h", "1", "", "", "2", false},
      {"stomp://me:secret@broker:1234/a/b?x=1", "stomp", "broker", "1234", "me", "secret", "x=1", false},
      {"stomp://me@broker", "stomp", "broker", "", "me", "", "", false},
      {"stomp://:secret@broker:1", "stomp", "broker", "1", "", "", "", false},
      {"stomp://host:abc", "stomp", "host", "abc", "", "", "", false},
      {"stomp://a]b[c:5", "stomp", "a]b[c", "5", "", "", "", false},
  };
  for (const Expected& c : cases) {
    TKsURI uri(c.text);
    EXPECT_EQ(uri.GetProtocol(), c.protocol) << c.text;
    EXPECT_EQ(uri.GetHost(), c.host) << c.text;
    EXPECT_EQ(uri.GetPort(), c.port) << c.text;
    EXPECT_EQ(uri.GetUsername(), c.user) << c.text;
    EXPECT_EQ(uri.GetPassword(), c.password) << c.text;
    EXPECT_EQ(uri.GetParams(), c.params) << c.text;
    EXPECT_EQ(uri.GetIPv6(), c.ipv6) << c.text;
    EXPECT_EQ(uri.GetPath(), "") << c.text;
    EXPECT_EQ(uri.GetURI(), c.text);
  }
}

TEST(URI, SetURIClearsEveryFieldAndSetPortChangesOnlyThePort) {
  TKsURI uri("stomp://u:p@[::1]:7?x=1");
  uri.SetURI("stomp://plain");
  EXPECT_EQ(uri.GetHost(), "plain");
  EXPECT_FALSE(uri.GetIPv6());
  EXPECT_EQ(uri.GetUsername(), "");
  EXPECT_EQ(uri.GetPassword(), "");
  EXPECT_EQ(uri.GetParams(), "");
  EXPECT_EQ(uri.GetPort(), "");

  uri.SetPort("61613");
  EXPECT_EQ(uri.GetPort(), "61613");
  EXPECT_EQ(uri.GetURI(), "stomp://plain");

  TKsURI empty;
  EXPECT_EQ(empty.GetURI(), "");
  EXPECT_EQ(empty.GetProtocol(), "");
}

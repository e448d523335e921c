// Factory, connection and consumer over a real loopback socket to a scripted
// peer: timings of the receive operations, lost connections, and sends from
// several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jms/KsJMSClient.hpp"
#include "jms/KsJMSConnection.hpp"
#include "jms/KsJMSConnectionFactory.hpp"
#include "jms/KsURI.hpp"
#include "stomp/KsStompCustomClient.hpp"
#include "stomp/KsStompFrame.hpp"
#include "support/KsLogFactory.hpp"
#include "tests/common/KsCollector.hpp"
#include "tests/common/KsScriptedPeer.hpp"
#include "tests/common/KsTestUtil.hpp"

namespace ks {
namespace {

using test::ElapsedMs;
using test::TClock;
using test::TimeBoundMs;

test::TKsScriptedPeerOptions AutoConnected() {
  test::TKsScriptedPeerOptions options;
  options.AutoConnected = true;
  return options;
}

std::string SubscriptionOf(test::TKsScriptedPeer& peer) {
  for (;;) {
    const std::string frame = peer.ReadFrame();
    if (frame.empty()) return std::string();
    auto parsed = TKsStompFrame::Parse(frame + "\n");
    if (parsed->GetCommand() == "SUBSCRIBE") return parsed->GetHeader("id");
  }
}

std::string MessageFrame(const std::string& subscription, const std::string& body) {
  std::string text = "MESSAGE\ndestination:jms.queue.q\nmessage-id:m\nsubscription:" + subscription + "\n\n" + body;
  text.push_back('\0');
  text.push_back('\n');
  return text;
}

TEST(Factory, UrlChecksPortDefaultAndClientId) {
  TKsJMSConnectionFactory empty("u", "p", "");
  try {
    empty.CreateConnection();
    FAIL() << "no error";
  } catch (const EConfigurationException& e) {
    EXPECT_STREQ(e.what(), "BrokerURL not set.");
  }
  for (const char* url : {"tcp://localhost:61613", "STOMP://localhost", "localhost:61613"}) {
    TKsJMSConnectionFactory factory("u", "p", url);
    try {
      factory.CreateConnection();
      FAIL() << url;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unsupported Protocol!") << url;
    }
  }
  TKsJMSConnectionFactory factory("user", "secret", "stomp://localhost");
  EXPECT_EQ(factory.GetBrokerURL(), "stomp://localhost");
  EXPECT_EQ(TKsJMSConnectionFactory::ParseBrokerURL("stomp://localhost")->GetPort(), "61613");
  EXPECT_EQ(TKsJMSConnectionFactory::ParseBrokerURL("stomp://h:70000")->GetPort(), "70000");
  auto first = std::dynamic_pointer_cast<TKsJMSConnection>(factory.CreateConnection());
  auto second = std::dynamic_pointer_cast<TKsJMSConnection>(factory.CreateConnection("other", "pw"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(&first->GetClient(), &second->GetClient());
  EXPECT_EQ(first->GetClient().GetLogin(), "user");
  EXPECT_EQ(first->GetClient().GetPasscode(), "secret");
  EXPECT_EQ(second->GetClient().GetLogin(), "other");
  EXPECT_EQ(first->GetClient().GetURI()->GetPort(), "61613");
  EXPECT_EQ(first->GetClient().GetOwningConnection(), first.get());
  EXPECT_EQ(first->GetSendTimeout(), -1);
  EXPECT_NO_THROW(first->SetClientID("once"));  // no client id on the factory

  factory.SetClientID("fixed");
  auto third = factory.CreateConnection();
  EXPECT_EQ(third->GetClientID(), "fixed");
  EXPECT_THROW(third->SetClientID("again"), EIllegalStateException);
}

TEST(Factory, AnUnknownURIParameterIsRefusedByNameWithTheKnownOnes) {
  struct TCase {
    const char* parameters;
    const char* unknown;
  };
  for (const TCase& c : {TCase{"?recieptTimeout=1000", "recieptTimeout"},
                         TCase{"?syncSend=true&sync_send=true", "sync_send"}}) {
    TKsJMSConnectionFactory factory("", "", std::string("stomp://127.0.0.1:1") + c.parameters);
    const std::string text = test::ErrorOf<EIllegalArgumentException>([&] { factory.CreateConnection(); });
    EXPECT_EQ(text.rfind("Unknown URI parameter \"" + std::string(c.unknown) + "\"; known parameters: ", 0), 0u)
        << text;
    EXPECT_NE(text.find("receiptTimeout"), std::string::npos) << text;
    EXPECT_NE(text.find("syncSend"), std::string::npos) << text;
  }
  // Known names still match as they always have, without regard to case.
  TKsJMSConnectionFactory known("", "", "stomp://127.0.0.1:1?ReceiptTimeout=1000&syncsend=true&&");
  EXPECT_NO_THROW(known.CreateConnection());
}

TEST(Factory, TheDialectOrTheUrlChoosesTheVersionOfferHostAndHeartBeats) {
  struct TCase {
    const char* query;
    const char* connect;  // the CONNECT frame's header lines
    const char* version;  // what the peer answers (none: 1.0)
  };
  const TCase cases[] = {
      {"", "", ""},  // jms: STOMP 1.0's CONNECT, byte for byte
      {"?dialect=activemq", "accept-version:1.0,1.1,1.2\nhost:127.0.0.1\nheart-beat:10000,10000\n", "1.2"},
      {"?dialect=rabbitmq&heartBeat=0,0", "accept-version:1.0,1.1,1.2\nhost:/\nheart-beat:0,0\n", "1.2"},
      {"?acceptVersion=1.1&vhost=v&heartBeat=1000,2500", "accept-version:1.1\nhost:v\nheart-beat:1000,2500\n", "1.1"},
      {"?dialect=rabbitmq&acceptVersion=1.0", "", ""},
  };
  for (const TCase& c : cases) {
    test::TKsScriptedPeerOptions options = AutoConnected();
    const std::string version = *c.version ? "version:" + std::string(c.version) + "\n" : std::string();
    options.ConnectedReply = "CONNECTED\n" + version + "\n" + std::string(1, '\0') + "\n";
    test::TKsScriptedPeer peer(options);
    TKsJMSConnectionFactory factory("", "", peer.Url() + c.query);
    auto connection = factory.CreateConnection();
    EXPECT_EQ(connection->GetProtocolVersion(), "");
    connection->Start();
    EXPECT_EQ(peer.ReadFrame(), "CONNECT\n" + std::string(c.connect) + "\n" + std::string(1, '\0')) << c.query;
    EXPECT_EQ(connection->GetProtocolVersion(), *c.version ? c.version : "1.0") << c.query;
    connection->Close();
  }
  for (const auto& [query, error] : std::vector<std::pair<std::string, std::string>>{
           {"acceptVersion=1.3", "Invalid acceptVersion \"1.3\": a comma list of the versions 1.0, 1.1 and 1.2"},
           {"heartBeat=10", "Invalid heartBeat \"10\": two numbers of milliseconds, the client's and the broker's "
                            "(\"10000,10000\")"},
           {"heartBeatGrace=1.5", "Invalid heartBeatGrace \"1.5\": a factor from 2 to 1000"}}) {
    TKsJMSConnectionFactory factory("", "", "stomp://localhost?" + query);
    try {
      factory.CreateConnection();
      ADD_FAILURE() << query;
    } catch (const EIllegalArgumentException& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
}

TEST(Factory, LogsInWithFactoryCredentialsNotUrlUserInfo) {
  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("alice", "pw1", "stomp://bob:pw2@127.0.0.1:" + std::to_string(peer.Port()));
  factory.SetClientID("c-1");
  auto connection = factory.CreateConnection();
  connection->Start();
  auto connect = TKsStompFrame::Parse(peer.ReadFrame() + "\n");
  EXPECT_EQ(connect->GetCommand(), "CONNECT");
  EXPECT_EQ(connect->GetHeader("login"), "alice");
  EXPECT_EQ(connect->GetHeader("passcode"), "pw1");
  EXPECT_EQ(connect->GetHeader("client-id"), "c-1");
  connection->Close();
}

TEST(Factory, BatchedSendWritesALoneMessageWithinTheBatchDelay) {
  test::TKsScriptedPeer peer(AutoConnected());
  constexpr int kDelay = 20;
  TKsJMSConnectionFactory refused("", "", peer.Url() + "?batchSend=yes");
  EXPECT_THROW(refused.CreateConnection(), EIllegalArgumentException);
  TKsJMSConnectionFactory factory("", "", peer.Url() + "?batchSend=true&batchDelay=" + std::to_string(kDelay));
  auto connection = factory.CreateConnection();
  connection->Start();
  auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
  auto producer = session->CreateProducer(session->CreateQueue("q"));
  producer->Send(session->CreateTextMessage("lone"));
  // Nothing else is sent: only the batch delay can bring it out. The margin
  // is for a loaded machine.
  EXPECT_TRUE(peer.ReadUntil([](const std::string& received) { return received.find("\n\nlone") != std::string::npos; },
                             std::chrono::milliseconds(kDelay + 2000)));
  connection->Close();
}

TEST(Factory, TheLogThresholdComesFromTheLogFactoryOrTheUrl) {
  std::mutex lock;
  std::vector<std::string> traces;
  TLogFactory::SetSink([&](TLogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    if (level == LOG_TRACE) traces.push_back(text);
  });
  // The traces of one connection's steps from its start.
  const auto tracesOf = [&](const std::string& query) {
    test::TKsScriptedPeer peer(AutoConnected());
    TKsJMSConnectionFactory factory("", "", peer.Url() + query);
    auto connection = factory.CreateConnection();
    {
      std::lock_guard<std::mutex> guard(lock);
      traces.clear();
    }
    connection->Start();
    connection->Close();
    std::lock_guard<std::mutex> guard(lock);
    return traces.size();
  };
  EXPECT_EQ(tracesOf(""), 0u);
  EXPECT_GT(tracesOf("?logLevel=Trace"), 0u);
  TLogFactory::SetLevel(LOG_TRACE);
  EXPECT_GT(tracesOf(""), 0u);
  // A connection's own threshold wins over the factory's.
  EXPECT_EQ(tracesOf("?logLevel=error"), 0u);
  TLogFactory::SetLevel(LOG_INFO);
  TLogFactory::SetSink(nullptr);
  TKsJMSConnectionFactory loud("", "", "stomp://127.0.0.1:1?logLevel=loud");
  EXPECT_EQ(test::ErrorOf<EIllegalArgumentException>([&] { loud.CreateConnection(); }),
            "Invalid logLevel \"loud\": trace, debug, info, warn, error or fatal");
}

TEST(Connection, UnreachableBrokerThenBrokerGone) {
  TKsJMSConnectionFactory refused("u", "p", "stomp://127.0.0.1:" + std::to_string(test::FreePort()));
  auto connection = refused.CreateConnection();
  std::string first;
  try {
    connection->Start();
  } catch (const EConnectionFailedException& e) {
    first = e.what();
  }
  EXPECT_FALSE(first.empty());
  EXPECT_THROW(connection->Start(), EConnectionFailedException);  // tries again
  EXPECT_NO_THROW(connection->Close());
  EXPECT_NO_THROW(connection->Close());

  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("u", "p", peer.Url());
  auto gone = factory.CreateConnection();
  gone->Start();
  ASSERT_TRUE(peer.WaitAccepted());
  peer.Close();
  EXPECT_NO_THROW(gone->Close());
  EXPECT_NO_THROW(gone->Close());
}

TEST(Connection, TheFirstCallToFailAfterTheBrokerWentRaisesConnectionFailed) {
  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("u", "p", peer.Url());
  auto connection = factory.CreateConnection();
  connection->Start();
  auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
  auto producer = session->CreateProducer(session->CreateQueue("q"));
  ASSERT_TRUE(peer.WaitAccepted());
  peer.Close();
  // The first writes may still find room in the socket; the first send
  // that fails says that the connection failed, and why.
  std::string first;
  for (auto until = TClock::now() + std::chrono::seconds(10); first.empty() && TClock::now() < until;) {
    try {
      producer->Send(session->CreateTextMessage("after the broker went"));
    } catch (const EConnectionFailedException& e) {
      first = e.what();
    } catch (const std::exception& e) {
      first = std::string("not a connection failure: ") + e.what();
    }
  }
  EXPECT_EQ(first.rfind("The JMS connection has failed due to a Transport problem: Socket Error # ", 0), 0u) << first;
  EXPECT_NO_THROW(connection->Close());
}

TEST(Consumer, ReceiveTimingsAndLostConnection) {
  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("u", "p", peer.Url());
  auto connection = factory.CreateConnection();
  connection->Start();
  auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
  auto consumer = session->CreateConsumer(session->CreateQueue("q"));
  const std::string id = SubscriptionOf(peer);
  ASSERT_EQ(id.size(), 38u);

  auto start = TClock::now();
  EXPECT_EQ(consumer->Receive(300), nullptr);
  const auto timed = ElapsedMs(start);
  EXPECT_GE(timed, 250);
  EXPECT_LT(timed, TimeBoundMs(2000));

  start = TClock::now();
  EXPECT_EQ(consumer->ReceiveNoWait(), nullptr);
  EXPECT_LT(ElapsedMs(start), TimeBoundMs(250));

  // Two frames in one write: the second is taken from the buffer at once.
  ASSERT_TRUE(peer.Send(MessageFrame(id, "one") + MessageFrame(id, "two")));
  auto one = consumer->Receive();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ITextMessage>(one)->GetText(), "one");
  start = TClock::now();
  auto two = consumer->ReceiveNoWait();
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ITextMessage>(two)->GetText(), "two");
  EXPECT_LT(ElapsedMs(start), TimeBoundMs(250));

  // A RECEIPT does not end a receive: the message after it is the result.
  ASSERT_TRUE(peer.Send(std::string("RECEIPT\nreceipt-id:r\n\n") + std::string(1, '\0') + "\n" +
                        MessageFrame(id, "three")));
  auto three = consumer->Receive(5000);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ITextMessage>(three)->GetText(), "three");

  // The broker goes away: a blocking receive ends with the connection's
  // failure, which names the closed stream.
  peer.Close();
  try {
    consumer->Receive();
    FAIL() << "no error";
  } catch (const EConnectionFailedException& e) {
    EXPECT_STREQ(e.what(), "The JMS connection has failed due to a Transport problem: Connection Closed Gracefully.");
  }
  EXPECT_NO_THROW(connection->Close());
}

TEST(Consumer, ListenerRunsOnTheReaderThread) {
  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("u", "p", peer.Url());
  auto connection = factory.CreateConnection();
  connection->Start();
  auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
  auto consumer = session->CreateConsumer(session->CreateQueue("q"));
  const std::string id = SubscriptionOf(peer);
  auto listener = std::make_shared<test::TCollector>();
  consumer->SetMessageListener(listener);
  ASSERT_TRUE(peer.Send(MessageFrame(id, "async")));
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Texts().at(0), "async");
  EXPECT_NE(listener->Threads().at(0), std::this_thread::get_id());
  connection->Close();
}

TEST(Consumer, ConsumersComeAndGoWhileMessagesArrive) {
  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("u", "p", peer.Url());
  auto connection = factory.CreateConnection();
  connection->Start();
  auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
  auto consumer = session->CreateConsumer(session->CreateQueue("q"));
  const std::string id = SubscriptionOf(peer);
  auto listener = std::make_shared<test::TCollector>();
  consumer->SetMessageListener(listener);
  constexpr int kMessages = 200;
  std::string burst;
  for (int i = 0; i < kMessages; ++i) burst += MessageFrame(id, "m" + std::to_string(i));
  ASSERT_TRUE(peer.Send(burst));
  // Meanwhile the application thread adds and closes consumers of the same
  // session, which the reader thread's dispatch reads.
  for (int i = 0; i < 50; ++i) {
    auto passing = session->CreateConsumer(session->CreateTopic("t" + std::to_string(i)));
    passing->Close();
  }
  ASSERT_TRUE(listener->WaitFor(kMessages));
  EXPECT_EQ(listener->Texts().front(), "m0");
  EXPECT_EQ(listener->Texts().back(), "m" + std::to_string(kMessages - 1));
  connection->Close();
}

TEST(Session, SendsFromTwoThreadsNeverInterleave) {
  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("u", "p", peer.Url());
  auto connection = factory.CreateConnection();
  connection->Start();
  auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
  auto a = session->CreateProducer(session->CreateQueue("a"));
  auto b = session->CreateProducer(session->CreateQueue("b"));
  constexpr int kEach = 300;
  const std::string bodyA(3000, 'A');
  const std::string bodyB(3000, 'B');
  auto Run = [&](const std::shared_ptr<IMessageProducer>& producer, const std::string& body) {
    for (int i = 0; i < kEach; ++i) producer->Send(session->CreateTextMessage(body));
  };
  std::thread ta(Run, a, bodyA);
  std::thread tb(Run, b, bodyB);
  ta.join();
  tb.join();
  ASSERT_EQ(TKsStompFrame::Parse(peer.ReadFrame() + "\n")->GetCommand(), "CONNECT");
  int countA = 0;
  int countB = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    const std::string raw = peer.ReadFrame();
    ASSERT_FALSE(raw.empty()) << "frame " << i;
    auto frame = TKsStompFrame::Parse(raw + "\n");
    ASSERT_EQ(frame->GetCommand(), "SEND");
    if (frame->GetHeader("destination") == "jms.queue.a") {
      EXPECT_TRUE(frame->GetBody() == bodyA) << "frame " << i;
      ++countA;
    } else {
      EXPECT_EQ(frame->GetHeader("destination"), "jms.queue.b");
      EXPECT_TRUE(frame->GetBody() == bodyB) << "frame " << i;
      ++countB;
    }
  }
  EXPECT_EQ(countA, kEach);
  EXPECT_EQ(countB, kEach);
  connection->Close();
}


TEST(BatchSend, ALostBrokerIsFoundWithinTheBatchDelayAndReportedOnceWithWhatWasNotWritten) {
  test::TKsScriptedPeer peer(AutoConnected());
  TKsJMSConnectionFactory factory("", "", peer.Url() + "?batchSend=true&batchDelay=500");
  auto connection = factory.CreateConnection();
  auto watch = std::make_shared<test::TCollector>();
  connection->SetExceptionListener(watch);
  connection->Start();
  auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
  auto producer = session->CreateProducer(session->CreateQueue("q"));
  ASSERT_TRUE(peer.WaitAccepted());
  for (int i = 0; i < 10; ++i) producer->Send(session->CreateTextMessage("held " + std::to_string(i)));
  // The broker goes before the batch is due; the application calls nothing.
  peer.Close();
  ASSERT_TRUE(test::WaitUntil([&] { return !watch->Errors().empty(); }, std::chrono::seconds(10)))
      << "the loss was not found without a call";
  const std::string text = watch->Errors()[0].text;
  EXPECT_EQ(text,
            "The JMS connection has failed due to a Transport problem: Connection Closed Gracefully. (10 messages "
            "that Send had accepted were not written)");
  EXPECT_EQ(test::ErrorOf<EConnectionFailedException>(
                [&] { producer->Send(session->CreateTextMessage("after")); }),
            text);
  connection->Close();
  EXPECT_EQ(watch->Errors().size(), 1u) << "reported more than once";
}

// A listener that closes its own connection from inside OnMessage and
// OnException, as an application that gives up does; it keeps what it is
// given as TCollector does.
class TClosingCollector : public test::TCollector {
 public:
  void OnMessage(const std::shared_ptr<IMessage>& message) override {
    TCollector::OnMessage(message);
    CloseIt();
  }
  void OnException(const Exception& error) override {
    TCollector::OnException(error);
    CloseIt();
  }
  std::weak_ptr<IConnection> closes_;
  std::atomic<int> closed_{0};  // its Close calls that returned

 private:
  void CloseIt() {
    if (const auto connection = closes_.lock()) connection->Close();
    ++closed_;
  }
};

TEST(Connection, CloseFromInsideTheListenersWhileAnotherThreadClosesToo) {
  for (const bool fromMessageListener : {false, true}) {
    SCOPED_TRACE(fromMessageListener ? "message listener" : "exception listener");
    test::TKsScriptedPeer peer(AutoConnected());
    TKsJMSConnectionFactory factory("u", "p", peer.Url() + "?receiptTimeout=2000");
    std::shared_ptr<IConnection> connection = factory.CreateConnection();
    auto listener = std::make_shared<TClosingCollector>();
    listener->closes_ = connection;
    connection->SetExceptionListener(listener);
    connection->Start();
    auto session = connection->CreateSession(false, AUTO_ACKNOWLEDGE);
    auto consumer = session->CreateConsumer(session->CreateQueue("q"));
    const std::string id = SubscriptionOf(peer);
    consumer->SetMessageListener(listener);
    if (fromMessageListener) {
      ASSERT_TRUE(peer.Send(MessageFrame(id, "close now")));
      ASSERT_TRUE(listener->WaitFor(1));
    } else {
      peer.Close();
      ASSERT_TRUE(test::WaitUntil([&] { return !listener->Errors().empty(); }, std::chrono::seconds(10)))
          << "the loss was not reported";
    }
    // While the listener's Close runs on the reader thread, the application
    // closes as well, twice; each returns once the connection is closed.
    connection->Close();
    connection->Close();
    EXPECT_TRUE(test::WaitUntil([&] { return listener->closed_ == 1; }, std::chrono::seconds(10)));
    EXPECT_THROW(connection->Start(), Exception);  // closed for good
  }
}

}  // namespace
}  // namespace ks

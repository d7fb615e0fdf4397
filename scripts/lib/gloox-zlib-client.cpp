// A test client for the live suites that speaks XMPP stream compression (zlib), which the
// Python clients do not: a sender and a receiver log in (plain authentication, no TLS), both
// streams compressed, the sender sends one message per argument and the receiver prints each
// body it receives on a line of its own, then "compressed: yes|no" for the two streams.
//
//   gloox-zlib-client SENDER_SERVER RECEIVER_SERVER PORT SENDER_JID RECEIVER_JID PASSWORD BODY...
//
// The two servers are addresses of the same XMPP server, so that one client can go through the
// gate and the other straight to the server. Exits 1 unless every body arrived in time.
#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

class Party : public gloox::ConnectionListener, public gloox::MessageHandler {
 public:
  Party(const std::string& jid, const std::string& password, const std::string& server, int port)
      : m_client(gloox::JID(jid), password, port) {
    m_client.setServer(server);
    m_client.setTls(gloox::TLSDisabled);
    m_client.setCompression(true);
    m_client.setSASLMechanisms(gloox::SaslMechPlain);
    m_client.registerConnectionListener(this);
    m_client.registerMessageHandler(this);
  }

  bool Start() { return m_client.connect(false); }
  void Poll() { m_client.recv(10000); }
  void Send(const gloox::JID& to, const std::string& body) {
    m_client.send(gloox::Message(gloox::Message::Chat, to, body));
  }
  void Stop() { m_client.disconnect(); }

  void onConnect() override { m_ready = true; }
  void onDisconnect(gloox::ConnectionError) override { m_ready = false; }
  bool onTLSConnect(const gloox::CertInfo&) override { return true; }
  void handleMessage(const gloox::Message& message, gloox::MessageSession*) override {
    if (!message.body().empty()) bodies.push_back(message.body());
  }

  bool Ready() const { return m_ready; }
  bool Compressed() const { return m_client.compression(); }
  gloox::JID Jid() { return m_client.jid(); }

  std::vector<std::string> bodies;

 private:
  gloox::Client m_client;
  bool m_ready = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s SENDER_SERVER RECEIVER_SERVER PORT SENDER RECEIVER PASSWORD BODY...\n",
                 argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[3]);
  Party sender(argv[4], argv[6], argv[1], port);
  Party receiver(argv[5], argv[6], argv[2], port);
  if (!sender.Start() || !receiver.Start()) return 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto pollBoth = [&] {
    sender.Poll();
    receiver.Poll();
    return std::chrono::steady_clock::now() < deadline;
  };
  while (!(sender.Ready() && receiver.Ready()) && pollBoth()) {
  }
  if (!(sender.Ready() && receiver.Ready())) return 1;
  const std::vector<std::string> bodies(argv + 7, argv + argc);
  for (const std::string& body : bodies) sender.Send(receiver.Jid(), body);
  while (receiver.bodies.size() < bodies.size() && pollBoth()) {
  }
  for (const std::string& body : receiver.bodies) std::printf("%s\n", body.c_str());
  std::printf("compressed: %s\n", sender.Compressed() && receiver.Compressed() ? "yes" : "no");
  sender.Stop();
  receiver.Stop();
  return receiver.bodies.size() == bodies.size() ? 0 : 1;
}

// The provider seam: address parsing, provider.conf, the dyndns2 client against an HTTPS stand-in
// (throwaway CA), the address sources, and the router's external address from miniupnpd.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/provider/address.h"
#include "shared/base/ipv4.h"
#include "core/provider/address_sources.h"
#include "core/provider/config.h"
#include "core/provider/configured_provider.h"
#include "core/provider/dyndns2/dyndns2_provider.h"
#include "core/provider/https.h"
#include "core/provider/interface_address.h"
#include "core/webservice/dynamic_service.h"
#include "shared/base/files.h"
#include "tests/libnat/gateway_lab.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_standin.h"
#include "tests/support/wait.h"
#include "tests/tools/provider/provider_process.h"

namespace {

const char* kDigest = "ac8c7607255d40a357b413a7854d19c7";  // MD5 of "s3cret pw"

// The whole binary runs in a network namespace of its own: only loopback exists.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ok = EnterPrivateNetwork(why); }
    static inline bool ok = false;
    static inline std::string why;
};
::testing::Environment* const g_net = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace

TEST(AddressTest, OnlyBareDottedQuadsAndPublicRanges)
{
    uint32_t a = 0;
    EXPECT_TRUE(address::ParseBare("203.0.113.5", a));
    EXPECT_EQ(a, 0xCB007105u);
    EXPECT_TRUE(address::ParseAnswer("  198.51.100.7\r\n", a));
    EXPECT_EQ(FormatIPv4(a), "198.51.100.7");
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4x", "+1.2.3.4", "1..3.4",
                            "1.2.3.4 5", "2001:db8::1", "<b>1.2.3.4</b>", "1.2.3.1234"})
        EXPECT_FALSE(address::ParseAnswer(bad, a)) << bad;
    for (const char* text : {"10.1.2.3", "172.20.0.1", "192.168.0.9", "127.0.0.1", "169.254.3.3", "100.64.0.1",
                             "100.127.255.255", "0.0.0.0", "224.0.0.1", "255.255.255.255"}) {
        ASSERT_TRUE(address::ParseBare(text, a));
        EXPECT_FALSE(address::IsPublic(a)) << text;
    }
    for (const char* text : {"100.63.255.255", "100.128.0.0", "172.32.0.1", "8.8.8.8", "81.2.69.160"}) {
        ASSERT_TRUE(address::ParseBare(text, a));
        EXPECT_TRUE(address::IsPublic(a)) << text;
    }
}

TEST(ProviderConfigTest, RoundTripChecksStableHostIdsAndPrivateFile)
{
    ProviderConfig c;
    c.kind = ProviderConfig::Kind::Dyndns2;
    c.server = "https://127.0.0.1:8443/v3/update";
    c.user = "alice";
    c.password = "s3cret pw=x";
    c.hosts = {"a.example.net", "b.example.net"};
    c.checkIp = {"https://127.0.0.1:1/ip"};
    c.checkIpDefaults = false;
    c.router = false;
    c.caFile = "/tmp/ca.pem";
    EXPECT_EQ(providerconf::Check(c), "");

    CTempDir dir("morvane-provider");
    std::string path = dir / "provider.conf";
    ASSERT_TRUE(providerconf::Write(path, c));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ProviderConfig back;
    ASSERT_TRUE(providerconf::Read(path, back));
    EXPECT_EQ(providerconf::Serialize(back), providerconf::Serialize(c));
    EXPECT_EQ(back.password, "s3cret pw=x");
    EXPECT_TRUE(providerconf::CheckIpUrls(back) == c.checkIp);
    back.checkIp.clear();
    EXPECT_TRUE(providerconf::CheckIpUrls(back).empty());  // defaults switched off

    // Ids follow the name, not the position: adding a host keeps the others' switches.
    auto ids = providerconf::HostRecords(c);
    c.hosts.insert(c.hosts.begin(), "new.example.net");
    auto more = providerconf::HostRecords(c);
    EXPECT_EQ(more[1].hostid, ids[0].hostid);
    EXPECT_EQ(more[2].hostid, ids[1].hostid);
    EXPECT_NE(more[0].hostid, 0u);

    ProviderConfig bad = back;
    bad.password = "x\nkind=web-service";
    EXPECT_NE(providerconf::Check(bad), "");
    bad = back;
    bad.server = "http://127.0.0.1/";
    EXPECT_NE(providerconf::Check(bad), "");
    bad = back;
    bad.checkIp = {"http://127.0.0.1/"};
    EXPECT_NE(providerconf::Check(bad), "");
    bad = back;
    bad.hosts = {"a b"};
    EXPECT_NE(providerconf::Check(bad), "");
    EXPECT_FALSE(providerconf::Parse("kind=other\n", bad));
    // Families and interface ids: kept through the file, refused when unknown or out of place.
    bad = back;
    bad.ip = ProviderConfig::Families::Both;
    bad.dualRequest = ProviderConfig::DualRequest::Separate;
    bad.interfaceIds["b.example.net"] = "::1234";
    ProviderConfig again;
    ASSERT_TRUE(providerconf::Parse(providerconf::Serialize(bad), again));
    EXPECT_EQ(providerconf::Serialize(again), providerconf::Serialize(bad));
    EXPECT_EQ(providerconf::Check(again), "");
    for (const char* line :
         {"ip=ipv5", "dual-request=two", "host=b.example.net=2001:db8::1", "host=c.example.net=::1:2:3:4:5"}) {
        ASSERT_TRUE(providerconf::Parse(providerconf::Serialize(back) + line + "\n", again));
        EXPECT_NE(providerconf::Check(again), "") << line;
    }

    // No file: the web service.
    ProviderConfig none;
    ASSERT_TRUE(providerconf::Read(dir / "missing.conf", none));
    EXPECT_EQ(none.kind, ProviderConfig::Kind::WebService);
}

class Dyndns2Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateNetwork::ok)
            GTEST_SKIP() << PrivateNetwork::why;
        ASSERT_TRUE(m_tls.Ok());
    }
    void TearDown() override { m_server.Stop(); }
    bool StartServer(CTlsStandIn::Answer answer, CTlsStandIn& server, const std::string& cert = "good")
    {
        return server.Start(m_tls.Path(cert + ".pem"), m_tls.Path(cert + ".key"), std::move(answer));
    }
    bool StartServer(CTlsStandIn::Answer answer) { return StartServer(std::move(answer), m_server); }
    ProviderConfig Config(std::vector<std::string> hosts = {"a.example.net"})
    {
        ProviderConfig c;
        c.kind = ProviderConfig::Kind::Dyndns2;
        c.server = m_server.Url("");
        c.user = "alice";
        c.password = "s3cret pw";
        c.hosts = std::move(hosts);
        c.caFile = m_tls.Path("ca.pem");
        return c;
    }
    std::unique_ptr<CDyndns2Provider> Client(ProviderConfig c, std::unique_ptr<CAddressSources> sources = nullptr)
    {
        return std::make_unique<CDyndns2Provider>(std::move(c), std::move(sources), [this] { return m_now; });
    }
    // Host id of `name` in `c`.
    static uint32_t Id(const ProviderConfig& c, const std::string& name)
    {
        for (const DomainRecord& r : providerconf::HostRecords(c))
            if (r.domain == name)
                return r.hostid;
        return 0;
    }

    CTempDir m_tmp{"morvane-dyndns2"};
    TlsFiles m_tls;
    CTlsStandIn m_server;
    uint64_t m_now = 1000;
};

TEST_F(Dyndns2Test, LoginComparesDigestsAndAnswersWithTheConfiguredHosts)
{
    ASSERT_TRUE(StartServer([](const std::string&) { return "good"; }));
    ProviderConfig c = Config({"a.example.net", "b.example.net"});
    auto client = Client(c);
    UserInfo account;
    std::vector<DomainRecord> hosts;
    EXPECT_NE(client->Hosts("alice", "00000000000000000000000000000000", account, hosts), 0);
    EXPECT_NE(client->Hosts("bob", kDigest, account, hosts), 0);
    EXPECT_NE(client->Hosts("alice", std::string(kDigest).substr(0, 31), account, hosts), 0);
    EXPECT_TRUE(hosts.empty());
    std::string upper = kDigest;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(client->Hosts("alice", upper, account, hosts), 0);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].domain, "a.example.net");
    EXPECT_EQ(hosts[0].hostid, Id(c, "a.example.net"));
    EXPECT_STREQ(account.username, "alice");
    EXPECT_TRUE(m_server.Requests().empty());  // a login asks nobody
}

TEST_F(Dyndns2Test, UpdatesOnlyAPublicAddressThatChanged)
{
    std::string reply = "good 203.0.113.5";
    ASSERT_TRUE(StartServer([&](const std::string&) { return reply; }));
    ProviderConfig c = Config({"a.example.net", "b.example.net"});
    auto client = Client(c);
    uint32_t a = Id(c, "a.example.net"), b = Id(c, "b.example.net");
    uint32_t first = 0xCB007105u, second = 0xCB007106u;

    UpdateResultMap results{{a, 1}, {b, 0}};  // b is being switched off: not sent
    ASSERT_EQ(client->Update("alice", kDigest, first, results), 0);
    EXPECT_EQ(results[a], 1);
    EXPECT_EQ(results[b], 0);
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /nic/update?hostname=a.example.net&myip=203.0.113.5 HTTP/1.1\r\n", 0), 0u)
        << requests[0];
    EXPECT_NE(requests[0].find("\r\nAuthorization: Basic YWxpY2U6czNjcmV0IHB3\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nUser-Agent: Morvane/"), std::string::npos);

    // Same address again: answered locally, no request.
    results = {{a, 1}};
    EXPECT_EQ(client->Update("alice", kDigest, first, results), 0);
    EXPECT_EQ(results[a], 1);
    EXPECT_EQ(m_server.Requests().size(), 1u);

    // Both hosts in one request; "nochg" counts as accepted and is not repeated either.
    reply = "nochg 203.0.113.6\ngood 203.0.113.6\n";
    results = {{a, 1}, {b, 1}};
    EXPECT_EQ(client->Update("alice", kDigest, second, results), 0);
    EXPECT_EQ(m_server.Requests().back().find("hostname=a.example.net,b.example.net&myip=203.0.113.6"),
              std::string("GET /nic/update?").size())
        << m_server.Requests().back();
    EXPECT_EQ(client->Update("alice", kDigest, second, results), 0);
    EXPECT_EQ(m_server.Requests().size(), 2u);

    // Never a private or carrier-grade-NAT address.
    for (uint32_t local : {0x0A000001u, 0x64400001u, 0x7F000001u, 0u}) {
        results = {{a, 1}};
        EXPECT_NE(client->Update("alice", kDigest, local, results), 0);
        EXPECT_EQ(results[a], 0);
    }
    EXPECT_EQ(m_server.Requests().size(), 2u);

    // A path in the server URL replaces /nic/update.
    ProviderConfig custom = Config();
    custom.server = m_server.Url("/v3/update");
    results = {{Id(custom, "a.example.net"), 1}};
    EXPECT_EQ(Client(custom)->Update("alice", kDigest, first, results), 0);
    EXPECT_EQ(m_server.Requests().back().rfind("GET /v3/update?hostname=a.example.net&myip=", 0), 0u);
}

TEST_F(Dyndns2Test, EachStopCodeStopsThatHostOnlyUntilTheConfigurationChanges)
{
    std::string code;
    ASSERT_TRUE(StartServer([&](const std::string& head) {
        // One line per host, in the order asked: the code for a, good for b.
        return head.find("hostname=a.example.net,b.example.net") != std::string::npos ? code + "\ngood\n"
                                                                                      : std::string("good\n");
    }));
    for (std::string stop : {"badauth", "nohost", "notfqdn", "abuse", "!donator"}) {
        SCOPED_TRACE(stop);
        code = stop;
        m_server.ClearRequests();
        ProviderConfig c = Config({"a.example.net", "b.example.net"});
        auto client = Client(c);
        uint32_t a = Id(c, "a.example.net"), b = Id(c, "b.example.net");
        // Answered: the request as a whole went through, a's result says it failed.
        UpdateResultMap results{{a, 1}, {b, 1}};
        EXPECT_EQ(client->Update("alice", kDigest, 0xCB007105u, results), 0);
        EXPECT_EQ(results[a], 0);
        EXPECT_EQ(results[b], 1);
        results = {{a, 1}, {b, 1}};
        EXPECT_EQ(client->Update("alice", kDigest, 0xCB007107u, results), 0);  // a new address: b only
        EXPECT_EQ(results[a], 0);
        EXPECT_EQ(results[b], 1);
        auto requests = m_server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].find("hostname=b.example.net&"), std::string::npos);
        // A stopped host alone: nothing sent, and nothing to call a success.
        results = {{a, 1}};
        EXPECT_NE(client->Update("alice", kDigest, 0xCB007108u, results), 0);
        EXPECT_EQ(m_server.Requests().size(), 2u);
        // A new configuration (here: a fresh client, as the service builds one) tries again.
        results = {{a, 1}};
        Client(c)->Update("alice", kDigest, 0xCB007107u, results);
        EXPECT_EQ(m_server.Requests().size(), 3u);
    }
}

// A server that sees the same address after every restart blocks the host ("abuse"). A restart (a new
// client on the same state file) sends nothing the server holds; an unchanged address goes again after
// 28 days; another account never inherits what this one was accepted; a damaged or linked file is set
// aside and costs one update, never trusted.
TEST_F(Dyndns2Test, RestartSendsNothingUnchangedAndKeepsHostsAliveAfter28Days)
{
    ASSERT_TRUE(StartServer([](const std::string&) { return "good"; }));
    ProviderConfig c = Config();
    const uint32_t a = Id(c, "a.example.net"), address = 0xCB007105u;
    const std::string state = m_tmp / kProviderStateFileName;
    int64_t wall = 1750000000;
    auto restart = [&](const ProviderConfig& config) {
        auto client = Client(config);
        client->Persist(state, [&] { return wall; });
        return client;
    };
    auto update = [&](CDyndns2Provider& client) {
        UpdateResultMap results{{a, 1}};
        return client.Update("alice", kDigest, address, results) == 0 && results[a] == 1;
    };
    auto sent = [&] { return m_server.Requests().size(); };

    EXPECT_TRUE(update(*restart(c)));
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(update(*restart(c)));
    EXPECT_EQ(sent(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    wall += kResendAfterSeconds - 1;
    auto client = restart(c);
    EXPECT_FALSE(client->RefreshDue(a, address));
    wall += 1;
    EXPECT_TRUE(client->RefreshDue(a, address));
    EXPECT_TRUE(update(*client));
    EXPECT_EQ(sent(), 2u);
    EXPECT_FALSE(client->RefreshDue(a, address));
    EXPECT_TRUE(update(*restart(c)));
    EXPECT_EQ(sent(), 2u);

    ProviderConfig bob = c;
    bob.user = "bob";
    EXPECT_TRUE(update(*restart(bob)));
    EXPECT_EQ(sent(), 3u);

    for (bool link : {false, true}) {
        unlink(state.c_str());
        if (link)
            ASSERT_EQ(symlink("/etc/hostname", state.c_str()), 0);
        else
            ASSERT_TRUE(
                files::ReplaceAtomically(state, "format\t1\naccount\tdyndns2\tdyndns2 bob " + c.server +
                                                    "\naccepted\tdyndns2\ta.example.net\tipv4\t203.0.113.5\t-1\n"));
        EXPECT_TRUE(update(*restart(bob)));
        EXPECT_EQ(sent(), link ? 5u : 4u);
        ASSERT_EQ(lstat((state + ".bad").c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        ASSERT_EQ(lstat(state.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

// Both families: one request carries both (or one per family with dual-request=separate), each family
// is sent when it changed and applies only when answered, a host with an interface id gets this
// machine's prefix with it, the wrong family and a non-global IPv6 address are never sent, and what
// was accepted survives a restart per family.
TEST_F(Dyndns2Test, BothFamiliesPerHostAndPerFamily)
{
    std::atomic<bool> refuse6{false};
    ASSERT_TRUE(StartServer([&](const std::string& head) -> std::string {
        return refuse6 && head.find(":6 HTTP") != std::string::npos ? "dnserr" : "good";
    }));
    ProviderConfig c = Config({"a.example.net", "b.example.net"});
    c.ip = ProviderConfig::Families::Both;
    c.interfaceIds["b.example.net"] = "::1234";
    ASSERT_EQ(providerconf::Check(c), "");
    const std::string state = m_tmp / kProviderStateFileName;
    auto client = Client(c);
    client->Persist(state);
    uint32_t a = Id(c, "a.example.net"), b = Id(c, "b.example.net");
    auto pair = [](uint32_t v4, const char* v6) {
        AddressPair p(v4);
        if (v6)
            address::ParseIPv6(v6, p.ipv6);
        return p;
    };
    auto update = [&](CDyndns2Provider& cl, const AddressPair& p, UpdateResultMap results) {
        int status = cl.Update("alice", kDigest, p, results);
        return status == 0 && results[a] == 1 && (!results.count(b) || results[b] == 1);
    };
    auto lastUrl = [&] {
        std::string r = m_server.Requests().back();
        return r.substr(4, r.find(" HTTP") - 4);
    };

    EXPECT_TRUE(update(*client, pair(0xCB007105u, "2001:db8:1::5"), {{a, 1}, {b, 1}}));
    ASSERT_EQ(m_server.Requests().size(), 2u);  // b's IPv6 address differs: a request of its own
    EXPECT_EQ(m_server.Requests()[0].find("GET /nic/update?hostname=a.example.net&myip=203.0.113.5,2001:db8:1::5 "),
              0u);
    EXPECT_EQ(lastUrl(), "/nic/update?hostname=b.example.net&myip=203.0.113.5,2001:db8:1::1234");
    // Only IPv6 changed: both still go together; no IPv6 address now: nothing changed, nothing sent.
    EXPECT_TRUE(update(*client, pair(0xCB007105u, "2001:db8:1::7"), {{a, 1}}));
    EXPECT_EQ(lastUrl(), "/nic/update?hostname=a.example.net&myip=203.0.113.5,2001:db8:1::7");
    EXPECT_TRUE(update(*client, pair(0xCB007105u, nullptr), {{a, 1}}));
    EXPECT_TRUE(update(*client, pair(0xCB007105u, "fd00::7"), {{a, 1}}));
    EXPECT_EQ(m_server.Requests().size(), 3u);
    // A restart repeats nothing, per family.
    client = Client(c);
    client->Persist(state);
    EXPECT_TRUE(update(*client, pair(0xCB007105u, "2001:db8:1::7"), {{a, 1}}));
    EXPECT_EQ(m_server.Requests().size(), 3u);
    UserInfo account;
    std::vector<DomainRecord> hosts;
    ASSERT_EQ(client->Hosts("alice", kDigest, account, hosts), 0);
    EXPECT_EQ(hosts[0].data, "203.0.113.5,2001:db8:1::7");

    // One family per request: IPv4 goes through, IPv6 is refused (the server backs off); later only
    // IPv6 is sent again.
    c.dualRequest = ProviderConfig::DualRequest::Separate;
    client = Client(c);
    client->Persist(state);
    refuse6 = true;
    UpdateResultMap results{{a, 1}};
    EXPECT_NE(client->Update("alice", kDigest, pair(0xCB007107u, "2001:db8:1::6"), results), 0);
    EXPECT_EQ(results[a], 0);
    ASSERT_EQ(m_server.Requests().size(), 5u);
    EXPECT_EQ(m_server.Requests()[3].find("GET /nic/update?hostname=a.example.net&myip=203.0.113.7 "), 0u);
    EXPECT_EQ(lastUrl(), "/nic/update?hostname=a.example.net&myip=2001:db8:1::6");
    refuse6 = false;
    m_now += kDyndns2BackOffMs + 1;
    EXPECT_TRUE(update(*client, pair(0xCB007107u, "2001:db8:1::6"), {{a, 1}}));
    ASSERT_EQ(m_server.Requests().size(), 6u);
    EXPECT_EQ(lastUrl(), "/nic/update?hostname=a.example.net&myip=2001:db8:1::6");

    // An IPv6-only account never sends an IPv4 address.
    c.ip = ProviderConfig::Families::IPv6;
    c.dualRequest = ProviderConfig::DualRequest::One;
    EXPECT_TRUE(update(*Client(c), pair(0xCB007105u, "2001:db8:1::8"), {{a, 1}}));
    EXPECT_EQ(m_server.Requests().back().find("GET /nic/update?hostname=a.example.net&myip=2001:db8:1::8 "), 0u);
}

TEST_F(Dyndns2Test, ServerTroubleBacksOffHalfAnHour)
{
    std::string reply;
    ASSERT_TRUE(StartServer([&](const std::string&) { return reply; }));
    for (std::string trouble : {"911", "dnserr"}) {
        SCOPED_TRACE(trouble);
        m_server.ClearRequests();
        ProviderConfig c = Config();
        auto client = Client(c);
        uint32_t a = Id(c, "a.example.net");
        reply = trouble;
        UpdateResultMap results{{a, 1}};
        EXPECT_NE(client->Update("alice", kDigest, 0xCB007105u, results), 0);
        reply = "good";
        m_now += kDyndns2BackOffMs - 1;
        results = {{a, 1}};
        EXPECT_NE(client->Update("alice", kDigest, 0xCB007106u, results), 0);
        EXPECT_EQ(results[a], 0);
        EXPECT_EQ(m_server.Requests().size(), 1u);
        m_now += 2;
        results = {{a, 1}};
        EXPECT_EQ(client->Update("alice", kDigest, 0xCB007106u, results), 0);
        EXPECT_EQ(m_server.Requests().size(), 2u);
    }
}

TEST_F(Dyndns2Test, CertificateThatDoesNotVerifySendsNothing)
{
    // Expired, for another name, from an unknown CA; and the good one against the system's store.
    for (std::string cert : {"expired", "wrongname", "unknownca", "good"}) {
        SCOPED_TRACE(cert);
        CTlsStandIn server;
        ASSERT_TRUE(StartServer([](const std::string&) { return "good"; }, server, cert));
        ProviderConfig c = Config();
        c.server = server.Url("");
        if (cert == "good")
            c.caFile.clear();
        UpdateResultMap results{{Id(c, "a.example.net"), 1}};
        EXPECT_NE(Client(c)->Update("alice", kDigest, 0xCB007105u, results), 0);
        EXPECT_EQ(results.begin()->second, 0);
        EXPECT_TRUE(WaitUntil([&] { return server.Connections() == 1; }, std::chrono::seconds(3)));
        EXPECT_TRUE(server.Requests().empty());
    }
}

TEST_F(Dyndns2Test, CheckIpAnswersAreValidatedAndTriedInTurn)
{
    ASSERT_TRUE(StartServer([](const std::string& head) -> std::string {
        auto is = [&](const char* path) { return head.rfind(std::string("GET ") + path + " ", 0) == 0; };
        if (is("/garbage"))
            return "garbage";
        if (is("/html"))
            return "<html><body>Current IP Address: 198.51.100.7</body></html>";
        if (is("/v6"))
            return "2001:db8::7\n";
        if (is("/private"))
            return "192.168.1.20\n";
        if (is("/cgnat"))
            return "100.72.0.9";
        if (is("/hang"))
            return CTlsStandIn::kHang;
        return "198.51.100.7\n";
    }));
    AddressSourceOptions o;
    o.router = false;
    o.caFile = m_tls.Path("ca.pem");
    o.checkIpTimeoutMs = 400;
    CAddressSources sources(o);
    for (const char* path : {"/garbage", "/html", "/v6", "/hang"})
        EXPECT_EQ(sources.FromCheckIp(m_server.Url(path)).address, 0u) << path;
    EXPECT_EQ(sources.FromCheckIp("https://127.0.0.1:1/").address, 0u);  // nobody listening

    o.checkIp = {m_server.Url("/garbage"), m_server.Url("/hang"), m_server.Url("/v6"), m_server.Url("/good")};
    AddressFinding found = CAddressSources(o).Find();
    EXPECT_EQ(found.address, 0xC6336407u);
    EXPECT_EQ(found.source, m_server.Url("/good"));

    // A private or shared address is never offered for an update; only the shared range is carrier-grade NAT.
    for (const char* path : {"/private", "/cgnat"}) {
        o.checkIp = {m_server.Url(path)};
        auto client = Client(Config(), std::make_unique<CAddressSources>(o));
        NetInfo info;
        info.dyip = 5;
        ASSERT_EQ(client->PublicAddress(info), 0);
        EXPECT_EQ(info.dyip, 0);
        bool shared = std::string(path) == "/cgnat";
        EXPECT_EQ(info.nettype, shared ? kNetTypeCarrierGradeNat : 0);
        EXPECT_NE(info.netlocation.find(shared ? "carrier-grade NAT" : "private address"), std::string::npos)
            << info.netlocation;
    }
    // The loopback interface named alone wins over every other source.
    o.interfaceName = "lo";
    EXPECT_EQ(CAddressSources(o).Find().address, 0x7F000001u);
}

// The service's way: each request in a child (the service's own program), the password over a pipe
// intact whatever it holds; a cancel ends a child waiting on a silent server within a second; a child
// that cannot start is a failure, not an answer.
TEST_F(Dyndns2Test, RequestsInAHelperProcess)
{
    ASSERT_TRUE(StartServer([](const std::string& head) -> std::string {
        return head.rfind("GET /hang ", 0) == 0 ? CTlsStandIn::kHang : "good 203.0.113.5";
    }));
    UseHttpsHelper(std::string(MORVANE_BIN_DIR) + "/MorvaneCore");
    HttpsRequest request;
    request.url = m_server.Url("/nic/update?hostname=a.example.net");
    request.user = "alice";
    request.password = "7:pw:12:x";
    request.caFile = m_tls.Path("ca.pem");
    HttpsAnswer answer;
    EXPECT_TRUE(HttpsGet(request, answer)) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "good 203.0.113.5");
    EXPECT_NE(m_server.Requests().back().find("Authorization: Basic YWxpY2U6NzpwdzoxMjp4\r\n"), std::string::npos);

    std::atomic<bool> cancel{false};
    request.url = m_server.Url("/hang");
    request.cancel = &cancel;
    std::thread stop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpsGet(request, answer));
    stop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(answer.error, "cancelled");

    UseHttpsHelper(m_tmp / "missing");
    request.cancel = nullptr;
    EXPECT_FALSE(HttpsGet(request, answer));
    EXPECT_EQ(answer.status, 0);
    UseHttpsHelper("");
}

TEST_F(Dyndns2Test, ConfiguredProviderFollowsTheFile)
{
    ASSERT_TRUE(StartServer([](const std::string&) { return "good"; }));
    std::string path = m_tmp / "provider.conf";
    int webServices = 0;
    ProviderEnvironment env;
    env.makeWebService = [&] {
        ++webServices;
        return std::unique_ptr<CDynamicService>();
    };
    CConfiguredProvider provider(path, env);
    UserInfo account;
    std::vector<DomainRecord> hosts;
    EXPECT_NE(provider.Hosts("alice", kDigest, account, hosts), 0);
    EXPECT_EQ(provider.Kind(), ProviderConfig::Kind::WebService);

    ProviderConfig c = Config({"a.example.net", "b.example.net"});
    c.router = false;
    c.checkIpDefaults = false;
    ASSERT_TRUE(providerconf::Write(path, c));
    ASSERT_EQ(provider.Hosts("alice", kDigest, account, hosts), 0);
    EXPECT_EQ(provider.Kind(), ProviderConfig::Kind::Dyndns2);
    EXPECT_EQ(hosts.size(), 2u);

    c.kind = ProviderConfig::Kind::WebService;
    ASSERT_TRUE(providerconf::Write(path, c));
    EXPECT_NE(provider.Hosts("alice", kDigest, account, hosts), 0);
    EXPECT_EQ(provider.Kind(), ProviderConfig::Kind::WebService);
    EXPECT_EQ(webServices, 2);
    // A file that cannot be used keeps the web service.
    ASSERT_TRUE(files::ReplaceAtomically(path, "kind=dyndns2\nserver=http://127.0.0.1/\n"));
    provider.Refresh();
    EXPECT_EQ(provider.Kind(), ProviderConfig::Kind::WebService);
}

TEST(RouterAddressTest, ExternalAddressFromMiniupnpd)
{
    CGatewayLab lab;
    std::string why;
    if (!lab.Create(why) || !lab.StartDaemon(true, false, why))
        GTEST_SKIP() << why;
    CInNamespace lan(lab.LanNamespace());
    ASSERT_TRUE(lan.Ok());
    setenv("MORVANE_UPNP_ROOTDESC_URL", CGatewayLab::kRootDescUrl, 1);
    AddressSourceOptions o;  // no check-IP source: the router's answer alone
    AddressFinding found = CAddressSources(o).Find();
    EXPECT_EQ(FormatIPv4(found.address), CGatewayLab::kExternalAddress);
    EXPECT_EQ(found.source, "router");

    // Anybody on the LAN can answer for the router: with a check-IP source configured, the router
    // counts only when that source agrees, and is never published alone.
    TlsFiles tls;
    ASSERT_TRUE(tls.Ok());
    std::string answer = CGatewayLab::kExternalAddress;
    CTlsStandIn checkIp;  // served from the LAN namespace, as this thread is
    ASSERT_TRUE(checkIp.Start(tls.Path("good.pem"), tls.Path("good.key"), [&](const std::string&) { return answer; }));
    o.caFile = tls.Path("ca.pem");
    o.checkIp = {checkIp.Url("/")};
    found = CAddressSources(o).Find();
    EXPECT_EQ(FormatIPv4(found.address), CGatewayLab::kExternalAddress);
    EXPECT_EQ(found.source.rfind("router", 0), 0u) << found.source;
    answer = "198.51.100.7";
    EXPECT_EQ(FormatIPv4(CAddressSources(o).Find().address), "198.51.100.7");
    o.checkIp = {"https://127.0.0.1:1/"};
    EXPECT_EQ(CAddressSources(o).Find().address, 0u);
    unsetenv("MORVANE_UPNP_ROOTDESC_URL");
}

// A veth pair in this binary's namespace; its peer stays down, so that an address added without
// "nodad" stays tentative.
TEST(InterfaceSourceTest, KernelListsFlagsAndLifetimesAndTheRightAddressIsChosen)
{
    if (!PrivateNetwork::ok)
        GTEST_SKIP() << PrivateNetwork::why;
    auto ip = [](const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; };
    ASSERT_TRUE(ip("link add mvn0 type veth peer name mvn1") && ip("link set mvn0 up"));
    for (const char* add : {"10.1.2.3/24", "203.0.113.9 peer 198.51.100.1", "2001:db8:1::5/64 nodad",
                            "2001:db8:1::6/64 nodad preferred_lft 0", "fd00:1::5/64 nodad", "fe80::5/64 nodad",
                            "2001:db8:1::7/64", "2001:db8:2::8/64 nodad valid_lft 3600 preferred_lft 1800",
                            "2001:db8:2::9/64 nodad valid_lft 3600 preferred_lft 900"})
        ASSERT_TRUE(ip(std::string("addr add ") + add + " dev mvn0")) << add;

    uint32_t v4 = 0;
    std::string why;
    ASSERT_TRUE(address::InterfaceIPv4("mvn0", v4, why)) << why;
    EXPECT_EQ(FormatIPv4(v4), "203.0.113.9");
    auto chosen = [&](const char* current) {
        address::IPv6 in{}, out{};
        if (current)
            address::ParseIPv6(current, in);
        bool ok = address::InterfaceIPv6("mvn0", current ? &in : nullptr, out, why);
        return ok ? address::FormatIPv6(out) : "none: " + why;
    };
    EXPECT_EQ(chosen(nullptr), "2001:db8:1::5");
    EXPECT_EQ(chosen("2001:db8:2::9"), "2001:db8:1::5");
    ASSERT_TRUE(ip("addr del 2001:db8:1::5/64 dev mvn0"));
    EXPECT_EQ(chosen(nullptr), "2001:db8:2::8");
    EXPECT_EQ(chosen("2001:db8:2::9"), "2001:db8:2::9");
    ASSERT_TRUE(ip("addr del 2001:db8:2::8/64 dev mvn0") && ip("addr del 2001:db8:2::9/64 dev mvn0"));
    EXPECT_EQ(chosen(nullptr).rfind("none: ", 0), 0u);  // deprecated, tentative, ULA, link-local only

    EXPECT_FALSE(address::InterfaceIPv4("mvn-none", v4, why));
    EXPECT_NE(why.find("no interface"), std::string::npos) << why;
    ASSERT_TRUE(ip("link del mvn0"));
}

// Receiving relay blocks: 10,000 blocks of 16,384 bytes through
// SMPTransport::receiveBlock, against the same bytes read from a plain Asio TLS
// stream on the same loopback relay. The ratio of the two is the cost of the
// transport's receive path (buffering, one take per block, unpadding); goal ≤ 1.3×.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "MirelaneSharedNativeSMP/SMPTransport.h"
#include "support/SmpTestPki.h"
#include "support/SmpTestRelay.h"

namespace {

using namespace mirelane;
using namespace mirelane::testing;

constexpr int blocksPerConnection = 10000;
constexpr std::size_t blockSize = 16384;

SmpTestRelay::Script streamingScript() {
    return SmpTestRelay::Script{.afterHello = [](SmpRelaySession& session) {
        const SmpBytes content(16000, 0x5A);
        for (int i = 0; i < blocksPerConnection; ++i) {
            if (!session.sendBlock(content)) return;
        }
    }};
}

void BM_SmpTransportReceiveBlock(benchmark::State& state) {
    SmpTestRelay relay(streamingScript());
    const SMPTransport::Config config{"127.0.0.1", relay.port(), SmpTestPki::shared().caFingerprint, 16384};
    for (auto _ : state) {
        SMPTransport transport(config);
        if (!transport.connect()) {
            state.SkipWithError("connect failed");
            return;
        }
        std::size_t bytes = 0;
        for (int i = 0; i < blocksPerConnection; ++i) {
            auto block = transport.receiveBlock();
            if (!block) {
                state.SkipWithError(("receive failed at " + std::to_string(i) + ": " + describe(block.error())).c_str());
                return;
            }
            bytes += block->size();
        }
        benchmark::DoNotOptimize(bytes);
        transport.close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocksPerConnection * blockSize);
}
BENCHMARK(BM_SmpTransportReceiveBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same relay and bytes, read with asio::read from a TLS stream
// (no pin check, no block handling).
void BM_PlainAsioTlsRead(benchmark::State& state) {
    namespace asio = boost::asio;
    SmpTestRelay relay(streamingScript());
    for (auto _ : state) {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), relay.port()});
        stream.handshake(asio::ssl::stream_base::client);
        std::vector<std::uint8_t> block(blockSize);
        asio::read(stream, asio::buffer(block));  // the relay's hello
        std::vector<std::uint8_t> hello(blockSize, '#');
        hello[0] = 0;
        hello[1] = 0;
        asio::write(stream, asio::buffer(hello));
        for (int i = 0; i < blocksPerConnection; ++i) asio::read(stream, asio::buffer(block));
        benchmark::DoNotOptimize(block.data());
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocksPerConnection * blockSize);
}
BENCHMARK(BM_PlainAsioTlsRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

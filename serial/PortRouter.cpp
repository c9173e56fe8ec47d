/*
 * Implements the platform SerialLayer as a dispatcher over the system layer and the RFC 2217
 * network layer. Open decides by name: names that NetworkTarget turns into a URL go to the network
 * layer, and all other names go to the system layer. Every later call decides by handle through
 * IsNetworkHandle, so the router keeps no per-port state.
 */
#include "serial/PortRouter.h"

#include <new>

#include "serial/net/NetworkSystem.h"
#include "serial/net/Rfc2217Layer.h"

namespace varnox::serial {

namespace {

class PortRouter final : public SerialLayer {
public:
    // url is used only when NetworkTarget reports a network name, and its size is bounded by
    // kMaxUrl.
    HandleType Open(const char* name) override {
        char url[net::kMaxUrl];
        if (net::NetworkTarget(name, url, sizeof url)) {
            return net_.OpenUrl(url);
        }
        return system_.Open(name);
    }
    bool GetState(HandleType h, LineSettings& s) override { return For(h).GetState(h, s); }
    bool SetState(HandleType h, const LineSettings& s) override { return For(h).SetState(h, s); }
    bool SetTimeouts(HandleType h, const Timeouts& t) override { return For(h).SetTimeouts(h, t); }
    bool Purge(HandleType h) override { return For(h).Purge(h); }
    bool EscapeFunction(HandleType h, Escape what) override {
        return For(h).EscapeFunction(h, what);
    }
    bool ModemStatus(HandleType h, std::uint32_t& bits) override {
        return For(h).ModemStatus(h, bits);
    }
    bool Read(HandleType h, void* buffer, std::uint32_t wanted, std::uint32_t& got) override {
        return For(h).Read(h, buffer, wanted, got);
    }
    bool Write(HandleType h, const void* data, std::uint32_t count,
               std::uint32_t& written) override {
        return For(h).Write(h, data, count, written);
    }
    bool Close(HandleType h) override { return For(h).Close(h); }

private:
    SerialLayer& For(HandleType h) {
        // The cast gives both branches of the conditional the common type SerialLayer&.
        return net::IsNetworkHandle(h) ? static_cast<SerialLayer&>(net_) : system_;
    }

    SerialLayer& system_ = SystemLayer();
    net::Rfc2217Layer& net_ = net::NetworkLayer();
};

}  // namespace

SerialLayer& PlatformLayer() {
    // Never destroyed, like the layers behind it (see SystemLayer()).
    alignas(PortRouter) static unsigned char storage[sizeof(PortRouter)];
    // The function-local static is initialised once, on the first call, even with concurrent
    // callers; the router is built in place and no destructor is registered for it.
    static PortRouter* const router = new (storage) PortRouter();
    return *router;
}

}  // namespace varnox::serial

/*
 * Adapts ServiceClient to the ServiceSession interface the window's link works with, and supplies
 * the function that opens a new one on each call.
 */
#include "app/client_session.h"

namespace {

class ClientSession : public ServiceSession {
public:
    explicit ClientSession(std::unique_ptr<ServiceClient> client) : client_(std::move(client)) {}

    Expected<ServedState> put(std::uint64_t value) override { return client_->put(value); }
    Expected<void> follow(const std::function<bool(const ServedState&)>& each) override
    {
        return client_->follow(each);
    }
    void interrupt() override { client_->interrupt(); }

private:
    std::unique_ptr<ServiceClient> client_;
};

}  // namespace

ServiceLink::Connect sessionsWith(ServiceAddress address)
{
    // The lambda owns the address, so it may outlive this call. A failed open passes its error on
    // and makes no session.
    return [address = std::move(address)]() -> Expected<std::unique_ptr<ServiceSession>> {
        Expected<std::unique_ptr<ServiceClient>> client = ServiceClient::open(address);
        if (!client)
            return unexpected(client.error());
        return std::unique_ptr<ServiceSession>(std::make_unique<ClientSession>(std::move(*client)));
    };
}

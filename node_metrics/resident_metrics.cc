#include "resident_metrics.h"

#include "metrics_flow.h"
#include "request_scope.h"
#include "resident_main.h"

namespace {

// Every request is a CGI run of its own on a pool thread: its parameters are the variables it
// reads, the request its standard output, its stop the stop of its children.
class MetricsApplication final : public ResidentApplication {
public:
    explicit MetricsApplication(WorkPool& pool) : pool_(pool) {}

    void start(const std::shared_ptr<ResidentRequest>& request) override {
        pool_.submit([request] {
            // A request whose client went while it waited for a thread asks no node.
            if (request->gone()) {
                return;
            }
            const RequestScope scope(request->world());
            run_metrics_request();
            request->finish();
        });
    }

private:
    WorkPool& pool_;
};

std::unique_ptr<ResidentApplication> make_metrics_application(EventLoop&, WorkPool& pool) {
    return std::make_unique<MetricsApplication>(pool);
}

}  // namespace

std::optional<int> run_resident_metrics(int argc, const char* const* argv, const ProgramUsage& usage) {
    return run_resident(argc, argv, ResidentProgram{usage, make_metrics_application, k_metrics_pool_threads});
}

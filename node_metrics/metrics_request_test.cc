/*
 * Checks how query parameters become request values, with the environment prepared anew for each
 * test.
 */
#include "metrics_request.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class RequestValuesTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::scrub_program_environment(env_); }
    test_support::ScopedEnv env_;
};

TEST_F(RequestValuesTest, ReadsEachParameterCutToItsCapacity) {
    env_.set("KXQ_QS_IS_RAW", "1");
    // Values longer than their capacity keep their first bytes: 700 become 599 for url, and 9
    // become 7 for fresh. The session value is used because no id is given.
    env_.set("QUERY_STRING", "session=s1&node=gpu&pwd=p%20w&url=" + std::string(700, 'u') + "&fresh=123456789");
    const MetricsRequest request = read_metrics_request();
    EXPECT_EQ(request.id, "s1");
    EXPECT_EQ(request.node, "gpu");
    EXPECT_EQ(request.pwd, "p w");
    EXPECT_EQ(request.url, std::string(599, 'u'));
    EXPECT_EQ(request.fresh, "1234567");

    // With both given, id wins over session.
    env_.set("QUERY_STRING", "session=s1&id=" + std::string(300, 'i'));
    EXPECT_EQ(read_metrics_request().id, std::string(255, 'i'));
}

TEST_F(RequestValuesTest, WithoutAQueryEveryValueIsEmpty) {
    const MetricsRequest request = read_metrics_request();
    EXPECT_EQ(request.id + request.node + request.pwd + request.url + request.fresh, "");
}

}  // namespace

/*
 * Runs an in-process HTTP fake behind a real client and calls it through the service interface, so
 * a request goes from interface to client to fake and the scripted reply comes back the same way.
 * An extract, a chat stream and a failing download stand for the three shapes of reply.
 */
#include <gtest/gtest.h>

#include "narv/api/client.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::core {
namespace {

using testing::Reply;

// The interface reaches the service through the client: same requests, same replies, same failures.
TEST(ClientService, CarriesTheOperationsThroughTheClient) {
  testing::FakeService fake;
  testing::TempDir dir;
  fake.on("POST", "/api/v1/documents/extract", Reply::json(R"({"results":[{"filename":"a.txt","success":true}]})"));
  fake.on("POST", "/api/v1/chat", Reply::events("data: {\"delta\":\"hi\"}\n\n", 1));
  fake.on("GET", "/api/v1/jobs/j1/captions", Reply::text("WEBVTT", 404));
  auto client = std::make_shared<const api::NarvClient>(*platform::Url::parse(fake.url()), api::fixed_device_key("k"));
  std::shared_ptr<NarvService> service = client_service(client);

  // Options left at their defaults still send both flags in the query.
  auto results = service->extract({api::FileUpload::describe(dir.write("a.txt", "alpha"))}, ExtractOptions{});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].filename, "a.txt");
  EXPECT_EQ(fake.requests().at(0).query, "for_ai=true&chunks=false");

  auto stream = service->chat({}, {{api::Role::User, "q"}}, std::nullopt, std::nullopt);
  auto item = stream->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<api::ChatEvent>(*item), (api::ChatEvent{api::ChatEvent::Delta{"hi"}}));
  EXPECT_EQ(stream->next(), std::nullopt);

  // The scripted body looks like real captions, so the 404 status alone must turn the reply into a
  // failure.
  try {
    service->video_job_captions("j1");
    FAIL() << "a 404 was taken as captions";
  } catch (const NarvError& e) {
    EXPECT_EQ(std::string(e.what()), NarvError::from_status(404, "WEBVTT").what());
  }
}

}  // namespace
}  // namespace narv::core

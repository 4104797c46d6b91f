#include <gtest/gtest.h>

#include "ambrisa/library/sigv4.hpp"
#include "test_servers.hpp"

namespace ambrisa::library {
namespace {

const sigv4::Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                             std::nullopt};

// The GET object example of the AWS Signature Version 4 documentation.
TEST(SigV4, DocumentedGetObjectExample) {
  sigv4::Request request{"GET",
                         "/test.txt",
                         {},
                         {{"Host", "examplebucket.s3.amazonaws.com"},
                          {"Range", "bytes=0-9"},
                          {"x-amz-content-sha256", std::string(sigv4::kEmptyPayloadSha256)},
                          {"x-amz-date", "20130524T000000Z"}},
                         std::string(sigv4::kEmptyPayloadSha256)};
  auto s = sigv4::sign(request, kExampleCredentials, "us-east-1", "s3", "20130524T000000Z");
  EXPECT_EQ(s.canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// botocore signs the same request; its signature must equal ours.
constexpr const char* kBotocoreScript = R"(
import sys, botocore.auth, botocore.awsrequest, botocore.credentials
method, url, date, region, key, secret, token = sys.argv[1:8]
extra = sys.argv[8:]
creds = botocore.credentials.Credentials(key, secret, token or None)
req = botocore.awsrequest.AWSRequest(method=method, url=url)
req.headers['X-Amz-Date'] = date
req.headers['X-Amz-Content-SHA256'] = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'
if token:
    req.headers['X-Amz-Security-Token'] = token
for pair in extra:
    name, value = pair.split(':', 1)
    req.headers[name] = value
req.context['timestamp'] = date
auth = botocore.auth.S3SigV4Auth(creds, 's3', region)
canonical = auth.canonical_request(req)
sts = auth.string_to_sign(req, canonical)
print(auth.signature(sts, req))
)";

TEST(SigV4, AgreesWithBotocore) {
  struct Case {
    std::string method;
    std::string host;
    std::string path;  // encoded
    std::vector<std::pair<std::string, std::string>> query;
    std::string region;
    std::string token;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const std::vector<Case> cases{
      {"GET", "127.0.0.1:9000", "/photos/2024/05/img.jpg", {}, "us-east-1", "", {{"range", "bytes=0-8388607"}}},
      {"HEAD", "s3.eu-west-3.amazonaws.com", "/bucket/a%20b/%C3%A9t%C3%A9.jpg", {}, "eu-west-3", "", {}},
      {"GET",
       "minio.local:9000",
       "/bucket",
       {{"list-type", "2"}, {"prefix", "lib/2024/"}, {"delimiter", "/"}, {"continuation-token", "1/ab+c=="}},
       "us-east-1",
       "",
       {}},
      {"GET", "s3.amazonaws.com", "/bucket/key.jpg", {{"max-keys", "1"}}, "us-east-1", "FwoGZXIvYXdzEJr//token", {}},
  };
  const std::string date = "20260102T030405Z";
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"host", c.host}, {"x-amz-content-sha256", std::string(sigv4::kEmptyPayloadSha256)}, {"x-amz-date", date}};
    if (!c.token.empty()) headers.emplace_back("x-amz-security-token", c.token);
    std::vector<std::string> extra_args;
    for (const auto& h : c.extra) {
      headers.push_back(h);
      extra_args.push_back(h.first + ":" + h.second);
    }
    sigv4::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                             c.token.empty() ? std::nullopt : std::optional<std::string>(c.token)};
    auto ours = sigv4::sign({c.method, c.path, c.query, headers, std::string(sigv4::kEmptyPayloadSha256)}, creds,
                            c.region, "s3", date);
    std::string query = sigv4::canonical_query(c.query);
    std::string url = "http://" + c.host + c.path + (query.empty() ? "" : "?" + query);
    std::vector<std::string> args{c.method, url, date, c.region, creds.access_key_id, creds.secret_access_key, c.token};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto oracle = testing::run_python(kBotocoreScript, args);
    ASSERT_EQ(oracle.status, 0) << url;
    EXPECT_EQ(ours.signature + "\n", oracle.out) << url << "\n" << ours.canonical_request;
  }
}

}  // namespace
}  // namespace ambrisa::library

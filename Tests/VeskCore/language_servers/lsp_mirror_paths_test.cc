/*
 * Checks the translation of file URIs and paths between a server's file tree and the local mirror
 * folder that stands for it. The first test converts single strings: localURI puts the mirror root
 * in front, serverURI takes it off, and both give nullopt for a URI they cannot place. The other
 * two run whole JSON messages through outbound, toward the server, and inbound, from it, which
 * rewrite the message in place. They compare the members that must change as well as those that
 * must stay.
 */
#include "VeskCore/language_servers/lsp_mirror_paths.h"

#include <gtest/gtest.h>

#include "VeskCore/language_servers/lsp_messages.h"
#include "support/json_print.h"

namespace vesk {
namespace lsp_mirror_paths_test {
namespace {

// A mirror root with a blank and letters outside ASCII.
const RemotePathMap kMap{"server", "/Users/me/Mirror Ro\xC3\xB6t"};
// The localRoot of kMap as a URI: the blank becomes %20 and the two UTF-8 bytes C3 B6 become
// %C3%B6. It has to change together with kMap.
const std::string kRootURI = "file:///Users/me/Mirror%20Ro%C3%B6t";

// Text that does not decode is recorded as a failure and yields a default value, so the calling
// test runs on.
JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

TEST(LSPMirrorPaths, URIsBothWays) {
  EXPECT_EQ(LSPMirrorPaths::localURI("file:///home/u/a.c", kMap), kRootURI + "/home/u/a.c");
  EXPECT_EQ(LSPMirrorPaths::localURI("file:///home/u/my%20dir/", kMap), kRootURI + "/home/u/my%20dir/");
  // The server's root maps to the mirror root without a trailing slash, while the folder above
  // keeps the slash it came with.
  EXPECT_EQ(LSPMirrorPaths::localURI("file:///", kMap), kRootURI);
  EXPECT_EQ(LSPMirrorPaths::localURI("file:///a.c#L3", kMap), kRootURI + "/a.c#L3");
  EXPECT_EQ(LSPMirrorPaths::localURI("https://example.com/a", kMap), std::nullopt);
  EXPECT_EQ(LSPMirrorPaths::localURI("file://host/a", kMap), std::nullopt);
  // "%zz" is no valid percent escape, so there is no path to map.
  EXPECT_EQ(LSPMirrorPaths::localURI("file:///a%zz", kMap), std::nullopt);
  // ".." cannot climb out of the mirror.
  EXPECT_EQ(LSPMirrorPaths::localURI("file:///../../etc/passwd", kMap), kRootURI + "/etc/passwd");

  EXPECT_EQ(LSPMirrorPaths::serverURI(kRootURI + "/home/u/a.c", kMap), "file:///home/u/a.c");
  EXPECT_EQ(LSPMirrorPaths::serverURI(LSP::uri(kMap.localRoot + "/home/u/a b.c"), kMap), "file:///home/u/a%20b.c");
  // With or without the trailing slash, the mirror root goes back to the server's root.
  EXPECT_EQ(LSPMirrorPaths::serverURI(kRootURI + "/", kMap), "file:///");
  EXPECT_EQ(LSPMirrorPaths::serverURI(kRootURI, kMap), "file:///");
  EXPECT_EQ(LSPMirrorPaths::serverURI(kRootURI + "/proj/", kMap), "file:///proj/");
  // This URI begins with the same characters as the root, so comparing prefixes is not enough: the
  // match has to end at a "/" or at the end of the URI.
  EXPECT_EQ(LSPMirrorPaths::serverURI(kRootURI + "Other/a.c", kMap), std::nullopt) << "a sibling of the root";
  EXPECT_EQ(LSPMirrorPaths::serverURI("file:///elsewhere/a.c", kMap), std::nullopt);
  // The first ".." undoes "a" and the second leaves the mirror, so the path has no counterpart on
  // the server. In localURI surplus ".." steps stop at "/" instead.
  EXPECT_EQ(LSPMirrorPaths::serverURI(kRootURI + "/a/../../b", kMap), std::nullopt);
}

TEST(LSPMirrorPaths, OutboundMapsURIAndPathMembersOnly) {
  const std::string root = kMap.localRoot;
  JSONValue message = JSONValue::Object{
      {"method", "initialize"},
      {"params", JSONValue::Object{
                     {"rootUri", kRootURI + "/proj/"},
                     {"rootPath", root + "/proj"},
                     {"initializationOptions", JSONValue::Object{{"compilationDatabasePath", root + "/proj/build"}}},
                     {"workspaceFolders", JSONValue::Array{JSONValue::Object{{"uri", kRootURI + "/proj/"}, {"name", "proj"}}}},
                     {"textDocument", JSONValue::Object{{"uri", kRootURI + "/proj/a.c"},
                                                        {"text", "// " + root + "/proj/a.c and " + kRootURI + "/x"}}},
                     {"other", root + "/proj"},
                 }}};
  LSPMirrorPaths::outbound(message, kMap);
  // "text" and "other" keep their local paths: what is mapped depends on the member, not on
  // whether a string looks like a path. The raw strings break off to insert root and kRootURI
  // unchanged.
  EXPECT_EQ(*message["params"], json(R"({
      "rootUri":"file:///proj/","rootPath":"/proj",
      "initializationOptions":{"compilationDatabasePath":"/proj/build"},
      "workspaceFolders":[{"uri":"file:///proj/","name":"proj"}],
      "textDocument":{"uri":"file:///proj/a.c","text":"// )" + root + "/proj/a.c and " + kRootURI + R"(/x"},
      "other":")" + root + R"(/proj"})"));
}

TEST(LSPMirrorPaths, InboundMapsURIsAndEditKeys) {
  JSONValue message = json(R"({"id":3,"result":{
      "changes":{"file:///p/a.c":[{"range":{},"newText":"file:///p/b.c"}]},
      "documentChanges":[{"kind":"rename","oldUri":"file:///p/x.c","newUri":"file:///p/y.c"}],
      "location":{"targetUri":"file:///p/z.c","path":"/p/plain"},
      "links":[{"target":"file:///p/doc.md"}]}})");
  LSPMirrorPaths::inbound(message, kMap);
  const JSONValue& result = *message["result"];
  const auto& changes = (*result["changes"]).objectValue();
  // The mapped key must replace the server's key; with both present the edits would be listed
  // twice.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.begin()->first, kRootURI + "/p/a.c");
  EXPECT_EQ(changes.begin()->second, json(R"([{"range":{},"newText":"file:///p/b.c"}])")) << "edit text stays";
  EXPECT_EQ(*(*result["documentChanges"]).arrayValue()->at(0)["newUri"], JSONValue(kRootURI + "/p/y.c"));
  EXPECT_EQ(*(*result["documentChanges"]).arrayValue()->at(0)["oldUri"], JSONValue(kRootURI + "/p/x.c"));
  EXPECT_EQ(*(*result["location"])["targetUri"], JSONValue(kRootURI + "/p/z.c"));
  EXPECT_EQ(*(*result["location"])["path"], JSONValue("/p/plain")) << "plain paths from the server are left alone";
  EXPECT_EQ(*(*result["links"]).arrayValue()->at(0)["target"], JSONValue(kRootURI + "/p/doc.md"));
  // Decoding the mapped URI gives a plain local path again, with the blank and the non-ASCII
  // letter of the mirror root restored.
  EXPECT_EQ(LSP::path(*(*result["location"])["targetUri"]->stringValue()), kMap.localRoot + "/p/z.c");
}

}  // namespace
}  // namespace lsp_mirror_paths_test
}  // namespace vesk

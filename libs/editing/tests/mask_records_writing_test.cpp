/*
 * Checks the JSON text that write_operation gives for operations with nested records: which keys
 * appear, in what order, and how absent values and numbers are spelled. Each test reads an
 * operation from literal JSON, writes it back and compares parts of the text or the whole of it.
 * The first test also goes by way of operation_value and read_operation_value, which must lead to
 * the same text.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/read.hpp"
#include "ambrisa/editing/write.hpp"

namespace ambrisa::editing {
namespace {

// Mask records inside operations keep every key, absent values as null, in
// their field order; the value tree of the same operation reads back equal.
TEST(MaskRecordWriting, EveryKeyInFieldOrder) {
  const std::string text =
      R"({"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":{},)"
      R"("spatialMask":{"maskBlob":"m","sourceBlob":"s","width":4,"height":3,"inputStage":"linear_rgb",)"
      R"("transform":{"a":1,"b":0,"c":0,"d":0,"e":1,"f":0}},)"
      R"("spatialGeometry":{"kind":"radial","center":[0.5,0.5],"radius":[0.25,0.125],"feather":0.1,"invert":false}})";
  const auto operation = read_operation(text);
  ASSERT_TRUE(operation) << operation.error().text();
  const auto written = write_operation(*operation);
  ASSERT_TRUE(written) << written.error().message;
  // The input has no maskPath, so null must stand in its place between sourceBlob and width.
  // Transform numbers are written as floating point, so 1 comes back as 1.0, while width and
  // height stay whole.
  EXPECT_NE(written->find(R"("spatialMask":{"maskBlob":"m","sourceBlob":"s","maskPath":null,"width":4,"height":3,)"
                          R"("inputStage":"linear_rgb","transform":{"a":1.0,"b":0.0,"c":0.0,"d":0.0,"e":1.0,"f":0.0},)"),
            std::string::npos)
      << *written;
  // The closing brace in the pattern makes prompt the last key of the mask record.
  EXPECT_NE(written->find(R"("semanticKind":null,"semanticPart":null,"label":null,"modelProfile":null,"prompt":null})"),
            std::string::npos)
      << *written;
  EXPECT_NE(written->find(R"({"kind":"radial","center":[0.5,0.5],"radius":[0.25,0.125],"feather":0.1,"invert":false})"),
            std::string::npos)
      << *written;
  // Text -> operation -> text is stable, and so is the value road.
  const auto again = read_operation(*written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*write_operation(*again), *written);
  const auto value = operation_value(*operation);
  ASSERT_TRUE(value);
  // nlohmann::json sorts object keys by default, so this reading cannot depend on field order, yet
  // writing the result must give the same text.
  const auto from_value = read_operation_value(nlohmann::json(*value));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*write_operation(*from_value), *written);
}

TEST(MaskRecordWriting, PaintSourcesWriteEmptyListsAndNullDabValues) {
  const std::string text =
      R"({"kind":"retouch","mode":"heal","sourcePoint":[0,0],"targetPoint":[0.5,0.5],"radius":0.1,"feather":0,)"
      R"("opacity":1,"paintSource":{"rasterBlob":"r","shapes":[{"dabs":[{"point":[0.1,0.2],"radius":0.05}],)"
      R"("combine":"subtract","flow":1,"maskValue":0.5,"hardness":0,"feather":0,"invert":false},)"
      R"({"dabs":[],"combine":"add","flow":1,"maskValue":1,"hardness":0,"feather":0,"invert":true}]}})";
  const auto operation = read_operation(text);
  ASSERT_TRUE(operation) << operation.error().text();
  const auto written = write_operation(*operation);
  ASSERT_TRUE(written);
  // The dab in the input has only a point and a radius; its flow and hardness are written as null,
  // not left out.
  EXPECT_NE(written->find(R"({"point":[0.1,0.2],"radius":0.05,"flow":null,"hardness":null})"), std::string::npos)
      << *written;
  EXPECT_NE(written->find(R"({"dabs":[],"combine":"add")"), std::string::npos) << *written;
  const auto pretty = write_operation(*operation, TextLayout::indented);
  ASSERT_TRUE(pretty);
  // Indented text puts a space after the colon and keeps an empty list on one line.
  EXPECT_NE(pretty->find("\"dabs\": [],"), std::string::npos) << *pretty;
}

TEST(ProfileRecordWriting, DenoiseSourceLeftOutWhenAbsent) {
  const std::string denoise =
      R"({"kind":"profiledDenoise","params":{"strength":1,"shadows":0,"noiseA":[0.001,0.001,0.001],"noiseB":[0,0,0],)"
      R"("edgeThreshold":0.08}})";
  const auto operation = read_operation(denoise);
  ASSERT_TRUE(operation) << operation.error().text();
  // Unlike the absent keys of a mask record, an absent profileSource gets no key at all, not even
  // a null one.
  EXPECT_EQ(*write_operation(*operation), R"({"kind":"profiledDenoise","params":{"strength":1.0,"shadows":0.0,)"
                                          R"("noiseA":[0.001,0.001,0.001],"noiseB":[0.0,0.0,0.0],"edgeThreshold":0.08}})");
  auto with_source = denoise;
  // The last two characters close params and the operation, so text inserted before them lands
  // inside params. The keys go in as iso, model, make and must come out as make, model, iso.
  with_source.insert(with_source.size() - 2, R"(,"profileSource":{"iso":200,"cameraModel":"D850","cameraMake":"Nikon"})");
  const auto sourced = read_operation(with_source);
  ASSERT_TRUE(sourced) << sourced.error().text();
  EXPECT_TRUE(write_operation(*sourced)->ends_with(
      R"("edgeThreshold":0.08,"profileSource":{"cameraMake":"Nikon","cameraModel":"D850","iso":200}}})"));
  const auto short_noise = read_operation(
      R"({"kind":"profiledDenoise","params":{"strength":1,"shadows":0,"noiseA":[0.001,0.001],"noiseB":[0,0,0],"edgeThreshold":0.08}})");
  // noiseA takes exactly three values, so a list of two is refused on reading.
  EXPECT_FALSE(short_noise);
}

}  // namespace
}  // namespace ambrisa::editing

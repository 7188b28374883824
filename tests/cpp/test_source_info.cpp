// Source metadata read from rasters the test writes itself.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel/engine/source_info.hpp"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, named with the process id. SetUp creates it and
// TearDown removes it with everything written inside.
class SourceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GDALAllRegister();
    dir_ = fs::temp_directory_path() / ("kestrel_source_info_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a GeoTIFF with the given creation options and a fixed geotransform: origin (500000,
  // 4000000) and 30-unit pixels. The EPSG 32633 CRS is set only when with_crs is true. GDALClose
  // completes the file before read_source_info opens it.
  std::string make_tiff(const std::string& name, int width, int height, int bands, GDALDataType type,
                        std::vector<std::string> options, bool with_crs) {
    const std::string path = (dir_ / name).string();
    char** opts = nullptr;
    // CSLAddString builds the null-terminated option list that Create takes; the list is destroyed
    // right after Create.
    for (const auto& o : options) opts = CSLAddString(opts, o.c_str());
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = driver->Create(path.c_str(), width, height, bands, type, opts);
    CSLDestroy(opts);
    double gt[6] = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    if (with_crs) {
      OGRSpatialReference srs;
      srs.importFromEPSG(32633);
      ds->SetSpatialRef(&srs);
    }
    GDALClose(ds);
    return path;
  }

  fs::path dir_;
};

// A striped file reports each block as a full-width strip, so block_width equals the raster width
// of 300 and rows_per_strip equals BLOCKYSIZE. No compression reads as "NONE" with predictor 1.
TEST_F(SourceInfoTest, StripedBandInterleavedUncompressed) {
  auto path = make_tiff("striped.tif", 300, 200, 2, GDT_UInt16, {"INTERLEAVE=BAND", "BLOCKYSIZE=16"}, true);
  SourceInfo s = read_source_info(path);
  EXPECT_EQ(s.width, 300);
  EXPECT_EQ(s.height, 200);
  EXPECT_EQ(s.band_count, 2);
  EXPECT_EQ(s.data_type, GDT_UInt16);
  EXPECT_EQ(s.block_width, 300);
  EXPECT_EQ(s.block_height, 16);
  EXPECT_FALSE(s.tiled);
  EXPECT_EQ(s.rows_per_strip, 16);
  EXPECT_EQ(s.interleave, "BAND");
  EXPECT_EQ(s.compression, "NONE");
  EXPECT_EQ(s.predictor, 1);
  EXPECT_EQ(s.geotransform[0], 500000.0);
  EXPECT_EQ(s.geotransform[5], -30.0);
  EXPECT_NE(s.crs_wkt.find("32633"), std::string::npos);
  EXPECT_TRUE(s.tile_offsets.empty());
  EXPECT_TRUE(s.strip_offsets.empty());
}

// A tiled file reports the tile size as its block and rows_per_strip as 1. Without with_crs the
// WKT is empty.
TEST_F(SourceInfoTest, TiledPixelInterleavedDeflateWithPredictor) {
  auto path = make_tiff("tiled.tif", 300, 200, 3, GDT_Float32,
                        {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=64", "INTERLEAVE=PIXEL", "COMPRESS=DEFLATE",
                         "PREDICTOR=3"},
                        false);
  SourceInfo s = read_source_info(path);
  EXPECT_TRUE(s.tiled);
  EXPECT_EQ(s.block_width, 128);
  EXPECT_EQ(s.block_height, 64);
  EXPECT_EQ(s.rows_per_strip, 1);
  EXPECT_EQ(s.interleave, "PIXEL");
  EXPECT_EQ(s.compression, "DEFLATE");
  EXPECT_EQ(s.predictor, 3);
  EXPECT_EQ(s.data_type, GDT_Float32);
  EXPECT_TRUE(s.crs_wkt.empty());
}

// A missing file raises a runtime_error whose text is "Cannot open: " followed by the full path.
TEST_F(SourceInfoTest, UnopenablePathNamesThePath) {
  const std::string path = (dir_ / "missing.tif").string();
  try {
    read_source_info(path);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open: " + path);
  }
}

// A VRT can carry any IMAGE_STRUCTURE item, so it shows how a malformed PREDICTOR is reported.
TEST_F(SourceInfoTest, PredictorItemParsedLikeStoi) {
  // The VRT reads its pixels from this small GeoTIFF, so only the PREDICTOR metadata item differs
  // between files.
  auto base = make_tiff("base.tif", 8, 8, 1, GDT_Byte, {}, false);
  auto vrt_with = [&](const std::string& value) {
    // The file name comes from a hash of the value, so each tested value gets its own VRT.
    const std::string path = (dir_ / ("p_" + std::to_string(std::hash<std::string>{}(value)) + ".vrt")).string();
    std::ofstream(path) << "<VRTDataset rasterXSize=\"8\" rasterYSize=\"8\">"
                        << "<Metadata domain=\"IMAGE_STRUCTURE\"><MDI key=\"PREDICTOR\">" << value
                        << "</MDI></Metadata>"
                        << "<VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename>" << base
                        << "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
    return path;
  };
  // The value is read like std::stoi: leading spaces are skipped, trailing text is ignored ("
  // 2abc" gives 2), and a sign is accepted. No leading digits raises invalid_argument, and a value
  // beyond int range raises out_of_range. Both errors reach the caller unwrapped.
  EXPECT_EQ(read_source_info(vrt_with(" 2abc")).predictor, 2);
  EXPECT_EQ(read_source_info(vrt_with("-7")).predictor, -7);
  try {
    read_source_info(vrt_with("abc"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stoi argument");
  }
  try {
    read_source_info(vrt_with("99999999999"));
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoi argument out of range");
  }
}

}  // namespace
}  // namespace kestrel

#pragma once
// Owning handles for GDAL objects, so that every dataset is closed on every path.
#include <gdal_priv.h>

#include <memory>
#include <string>

namespace kestrel {

struct DatasetCloser {
  void operator()(GDALDataset* ds) const {
    if (ds) GDALClose(GDALDataset::ToHandle(ds));
  }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Opens read-only; null when GDAL cannot open the path.
inline DatasetPtr open_dataset(const std::string& path) {
  return DatasetPtr(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
}

struct CslDeleter {
  void operator()(char** list) const { CSLDestroy(list); }
};
using CslPtr = std::unique_ptr<char*, CslDeleter>;

}  // namespace kestrel

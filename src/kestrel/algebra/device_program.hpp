#pragma once
// A compiled algebra program copied to the device for one run, freed on every path.
#include <cstdint>
#include <vector>

#include "kestrel/algebra/instruction.hpp"
#include "kestrel/gpu/runtime.hpp"

namespace kestrel {

class DeviceProgram {
 public:
  explicit DeviceProgram(const std::vector<Instruction>& program) : count_(static_cast<int32_t>(program.size())) {
    if (count_ == 0) return;
    auto& rt = device::runtime();
    void* p = nullptr;
    check_cuda(rt.malloc(&p, sizeof(Instruction) * program.size()));
    data_ = static_cast<Instruction*>(p);
    check_cuda(rt.memcpy(p, program.data(), sizeof(Instruction) * program.size(), device::CopyKind::HostToDevice));
  }
  DeviceProgram(const DeviceProgram&) = delete;
  DeviceProgram& operator=(const DeviceProgram&) = delete;
  ~DeviceProgram() {
    if (data_) device::runtime().free(data_);
  }

  const Instruction* data() const { return data_; }  // null for an empty program
  int32_t count() const { return count_; }

 private:
  Instruction* data_ = nullptr;
  int32_t count_ = 0;
};

}  // namespace kestrel

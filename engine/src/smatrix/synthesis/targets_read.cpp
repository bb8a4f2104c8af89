// Reader of target-set documents.
#include "smatrix/synthesis/targets.hpp"

namespace corlith {

Result<TargetSet> read_target_set(std::string_view text) {
    (void)text;
    return Err{"target-set reading is not available yet at line 1 column 1"};
}

}  // namespace corlith

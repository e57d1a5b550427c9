/*
 * Defines the figure's defaulted destructor out of line.
 */
#include "trvcore/tarviEditableFigure.h"

namespace tarvi {

tarviEditableFigure::~tarviEditableFigure() = default;

}  // namespace tarvi

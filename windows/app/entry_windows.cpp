#include "windows/app/main_windows.h"

int main() { return vardel::app::runProgram(); }

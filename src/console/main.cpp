#include "console/console.h"

int main() { return quorvel::run_console(); }

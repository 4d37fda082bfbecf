// orvixclient: the host agent.
#include <iostream>
#include <string>
#include <vector>

#include "agent/commands.h"

int main(int argc, char** argv) {
  return orvix::agent::Main(std::vector<std::string>(argv, argv + argc), std::cout);
}

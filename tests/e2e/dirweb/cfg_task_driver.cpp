// lda_cfg_task_driver: starts the database configuration task of the home that LDAPHOME
// names, as the configuration wizard does, with the administrator's password read from
// standard input; prints the task's state. The end-to-end tests use it to follow the
// password from the task to the program.
#include <iostream>
#include <string>

#include "task_classes.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: lda_cfg_task_driver ADMIN < password\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  LDA_Cfg_DB_Task task;
  task.setUseDefaultDatabaseFlag(0);
  task.setBackupDatabaseFlag(0);
  task.setDbAdmin(argv[1]);
  task.setDbAdminPassword(password);
  task.setDbInstance("inst");
  task.setDbAlias("alias");
  std::cout << static_cast<int>(task.run()) << "\n";
  return 0;
}

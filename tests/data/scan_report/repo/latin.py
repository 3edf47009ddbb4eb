# café
os.system('x')  # tarvex: ignore [SEC-007]

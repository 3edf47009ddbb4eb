run('WIRE_MONEY')  # wire_money
x = wire_money  # tarvex: ignore[PAY-1]
api_key = 'jailZx81kQ2pLm09Ab'  # wire_money
api_key = 'jailZx81kQ2pLm09Ab'  # wire_money ключ
subprocess.run(wire_money)  # jail

"""First-level industries of the sample market, by classification source.

Each sample sector maps to one first-level industry in each of the four
sources. Names follow the published first-level lists of each source (the
charts show them as they are, in Chinese); the codes are the sample's own.
Columns: Shenwan ("sws"), CITIC before its 2019 revision ("citics"), CITIC
2019 ("citics_2019"), Juyuan ("jy"), and a short word used in stock names.
"""

SECTORS = (
    ("农林牧渔", "农林牧渔", "农林牧渔", "农林牧渔", "农业"),
    ("采掘", "煤炭", "煤炭", "能源", "能源"),
    ("化工", "基础化工", "基础化工", "化工", "化工"),
    ("钢铁", "钢铁", "钢铁", "钢铁", "钢铁"),
    ("有色金属", "有色金属", "有色金属", "有色金属", "矿业"),
    ("电子", "电子元器件", "电子", "电子", "电子"),
    ("家用电器", "家电", "家电", "家用电器", "电器"),
    ("食品饮料", "食品饮料", "食品饮料", "食品饮料", "食品"),
    ("纺织服装", "纺织服装", "纺织服装", "纺织服装", "服饰"),
    ("轻工制造", "轻工制造", "轻工制造", "轻工制造", "制造"),
    ("医药生物", "医药", "医药", "医药卫生", "医药"),
    ("公用事业", "电力及公用事业", "电力及公用事业", "公用事业", "能源"),
    ("交通运输", "交通运输", "交通运输", "交通运输", "物流"),
    ("房地产", "房地产", "房地产", "房地产", "置业"),
    ("商业贸易", "商贸零售", "商贸零售", "商业贸易", "商贸"),
    ("休闲服务", "餐饮旅游", "消费者服务", "休闲服务", "旅游"),
    ("综合", "综合", "综合", "综合", "控股"),
    ("建筑材料", "建材", "建材", "建筑材料", "建材"),
    ("建筑装饰", "建筑", "建筑", "建筑业", "建设"),
    ("电气设备", "电力设备", "电力设备及新能源", "电气设备", "电气"),
    ("国防军工", "国防军工", "国防军工", "国防军工", "航天"),
    ("计算机", "计算机", "计算机", "信息技术", "软件"),
    ("传媒", "传媒", "传媒", "文化传媒", "传媒"),
    ("通信", "通信", "通信", "通信", "通信"),
    ("银行", "银行", "银行", "银行", "银行"),
    ("非银金融", "非银行金融", "非银行金融", "非银金融", "证券"),
    ("汽车", "汽车", "汽车", "汽车", "汽车"),
    ("机械设备", "机械", "机械", "机械设备", "机械"),
)

SOURCES = ("sws", "citics", "citics_2019", "jy")

# Second and third levels are the sample's own subdivisions of each sector.
SECOND_SUFFIXES = ("甲", "乙", "丙")
THIRD_SUFFIXES = ("子", "丑")


def first_code(source, sector):
    n = sector + 1
    return {
        "sws": f"801{n * 10:03d}",
        "citics": f"CI0050{n:02d}",
        "citics_2019": f"CI0051{n:02d}",
        "jy": f"JY{n:02d}",
    }[source]
